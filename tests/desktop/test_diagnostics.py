"""The Diagnostics view against the real program: the rows of a run appear, and a fix button
runs its command (Tailscale stopped: "Turn on" brings it up); runs slower than WebKit keeps its
script context are answered, and the program lives on."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (Sandbox, WebDriver, children, in_private_network, is_running,  # noqa: E402
                     run_suite, wait_for)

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

    def test_runs_answered_after_webkit_let_its_script_context_go(self):
        # WebKit lets go of the script context that the page's messages arrive in after ten idle
        # seconds, and makes a new one for the next. A run slower than that (a busy machine, a
        # slow network check) is answered after it went; the rows' long texts then outlived
        # their context in the next one, and the program crashed when that went in turn.
        health = [f"Health message {i}: " + "a warning the tool printed, shown as a row. " * 3
                  for i in range(100)]
        self.box.set_tailnet({"backend_state": "Running", "health": health,
                              "commands": {"netcheck": {"delay_ms": 12_000}}})
        driver = WebDriver(self.box)
        try:
            wait_for("the page's bridge", lambda: driver.execute("return !!window.__TAVILON__;"))
            program = next(pid for pid, (exe, _) in children(driver.proc.pid).items()
                           if os.path.realpath(exe) == os.path.realpath(BIN))
            # Each run lets go of the context the last one's answer was sent in: a few, as a
            # context let go crashed the program only where its freed memory was used again.
            for _ in range(5):
                try:
                    kind, report = driver.invoke("run_diagnostics")
                except AssertionError:
                    self.assertTrue(is_running(program), "the program ended")
                    raise
                self.assertEqual(kind, "ok", report)
                details = [c["detail"] for c in report["checks"] if c["id"].startswith("health-")]
                self.assertEqual(details, health)
            self.assertEqual(driver.invoke("get_events", {"limit": 1})[0], "ok")
        finally:
            driver.quit()


if __name__ == "__main__":
    run_suite(__file__)
