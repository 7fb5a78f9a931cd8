"""The Diagnostics view against the real program: the rows of a run appear, and a fix button
runs its command (Tailscale stopped: "Turn on" brings it up)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Sandbox, WebDriver, in_private_network, run_suite, wait_for  # noqa: E402,E501

BIN = os.environ["TAVILON_BIN"]
FAKE = os.environ["FAKE_TAILSCALE_BIN"]
XWIN = os.environ["XWIN_BIN"]
ARTIFACTS = os.environ.get("ARTIFACTS", "/tmp/tavilon-desktop-artifacts")


class DiagnosticsTest(unittest.TestCase):
    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a network namespace of its own")
        self.box = Sandbox(BIN, FAKE, XWIN, os.path.join(ARTIFACTS, self._testMethodName))

    def tearDown(self):
        self.box.close()

    def test_rows_appear_and_a_fix_runs_its_command(self):
        self.box.set_tailnet({"backend_state": "Stopped"})
        driver = WebDriver(self.box)
        try:
            wait_for("the page's bridge", lambda: driver.execute("return !!window.__TAVILON__;"))
            self.assertEqual(driver.invoke("set_mode", {"mode": "client"}), ("ok", None))
            # The page shows its setup steps until the program's first look at the tool lands,
            # then its tabs: wait for that look, then for the view it implies (the tab when the
            # page shows its tabs, else the setup steps' own link), lest the view change under
            # the click.
            snap = wait_for("the first look at the tool", lambda: (lambda r: r[0] == "ok" and (
                r[1]["tailscale"]["backendState"] == "Stopped" and r[1]["mode"] == "client")
                and r[1])(driver.invoke("get_snapshot")))
            t = snap["tailscale"]
            setup = (not t["installed"] or not t["running"]
                     or t["backendState"] in ("NeedsLogin", "NeedsMachineAuth", "NoState"))
            way = "Run diagnostics" if setup else "\nHome\nDiagnostics\n"
            wait_for(f"{way.strip()!r} on the page", lambda: way in (driver.text() or ""))
            driver.click_text("Run diagnostics" if setup else "Diagnostics")
            driver.wait_text("Tailscale is turned off on this computer.", timeout=90)
            driver.wait_text("Tailscale running")
            driver.screenshot("rows")
            wait_for("the summary line", lambda: any(
                m.startswith("Ran diagnostics: ") for m in self.box.events()))

            before = len(self.box.tool_calls())
            driver.click_text("Turn on")
            wait_for("tailscale up", lambda: any(
                c and c[0] == "up" for c in self.box.tool_calls()[before:]))
            # The view checks again once the fix has run.
            driver.wait_text("Connected to your tailnet.", timeout=90)
            driver.screenshot("fixed")
        finally:
            driver.quit()


if __name__ == "__main__":
    run_suite(__file__)
