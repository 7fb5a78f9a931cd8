"""The Linux road against the real program: an account that Tailscale does not take changes
from meets the operator step before the mode choice and the Diagnostics row, and "Allow this
account" runs the password prompt (a stand-in for pkexec) with the tool and the login."""

import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Sandbox, WebDriver, in_private_network, run_suite, wait_for  # noqa: E402,E501

BIN = os.environ["TAVILON_BIN"]
FAKE = os.environ["FAKE_TAILSCALE_BIN"]
XWIN = os.environ["XWIN_BIN"]
ARTIFACTS = os.environ.get("ARTIFACTS", "/tmp/tavilon-desktop-artifacts")

REFUSES = ("Tailscale will refuse Tavilon's changes from this account until it is made "
           "Tailscale's operator.")


class LinuxTest(unittest.TestCase):
    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a network namespace of its own")
        self.box = Sandbox(BIN, FAKE, XWIN, os.path.join(ARTIFACTS, self._testMethodName))
        # Runs what it is given, as pkexec does once the password is accepted.
        self.pkexec = os.path.join(self.box.root, "pkexec")
        with open(self.pkexec, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "$0.log"\nexec "$@"\n')
        os.chmod(self.pkexec, stat.S_IRWXU)
        self.driver = WebDriver(self.box, args=("--account=alice", f"--pkexec={self.pkexec}"))
        wait_for("the page's bridge",
                 lambda: self.driver.execute("return !!window.__TAVILON__;"))

    def tearDown(self):
        self.driver.quit()
        self.box.close()

    def prompted(self):
        path = self.pkexec + ".log"
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split() for line in f if line.strip()]

    def allowed(self):
        wait_for("the password prompt", lambda: self.prompted())
        self.assertEqual(self.prompted(), [[FAKE, "set", "--operator=alice"]])
        # The stand-in logs before it runs the tool.
        wait_for("the operator set", lambda: self.box.tailnet().get("prefs", {}).get(
            "operator") == "alice")

    def test_operator_step_comes_before_the_mode_choice(self):
        self.driver.wait_text("Permission to change Tailscale", timeout=90)
        self.driver.wait_text(REFUSES)
        self.assertNotIn("How will you use this computer?", self.driver.text())
        snap = self.driver.invoke("get_snapshot")
        self.assertEqual(snap[0], "ok")
        self.assertFalse(snap[1]["tailscale"]["canChange"])
        self.driver.screenshot("operator step")

        self.driver.click_text("Allow this account")
        self.allowed()
        # The monitor reads the operator again: the mode choice follows.
        self.driver.wait_text("How will you use this computer?", timeout=90)

    def test_diagnostics_row_and_its_fix(self):
        self.assertEqual(self.driver.invoke("set_mode", {"mode": "client"}), ("ok", None))
        self.driver.wait_text("Diagnostics", timeout=90)
        self.driver.click_text("Diagnostics")
        self.driver.wait_text(REFUSES, timeout=90)
        self.driver.screenshot("operator row")

        self.driver.click_text("Allow this account")
        self.allowed()
        # The view checks again once the fix has run.
        self.driver.wait_text("This account can change Tailscale's settings.", timeout=90)


if __name__ == "__main__":
    run_suite(__file__)
