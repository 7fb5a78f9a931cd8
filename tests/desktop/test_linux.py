"""The Linux road against the real program: an account that Tailscale does not take changes
from meets the operator step before the mode choice and the Diagnostics row, and "Allow this
account" runs the password prompt (a stand-in for pkexec) with the tool and the login. On a
computer where nobody has signed in yet, the operator step comes before the sign-in, which
Tailscale refuses too from such an account; systemd (a stand-in) starts the service. Signing
in with another account goes through the prompt too, so the new profile keeps the operator, and
a dismissed prompt is said in the program's words. Without the prompt, signing in with another
account is a command to type, shown selectable with Copy."""

import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Sandbox, WebDriver, in_private_network, run_suite, wait_for  # noqa: E402,E501

BIN = os.environ["TAVILON_BIN"]
FAKE = os.environ["FAKE_TAILSCALE_BIN"]
XWIN = os.environ["XWIN_BIN"]
ARTIFACTS = os.environ.get("ARTIFACTS", "/tmp/tavilon-desktop-artifacts")

DAEMON_DOWN = ("failed to connect to local tailscaled; it doesn't appear to be running "
               "(sudo systemctl start tailscaled ?)")
OPERATOR_ONLY = ("Tailscale only accepts changes from its operator. Make this account the "
                 "operator once: sudo tailscale set --operator=alice")
REFUSES = ("Tailscale will refuse Tavilon's changes from this account until it is made "
           "Tailscale's operator.")


class LinuxRoad(unittest.TestCase):
    """The program as alice; `with_prompt`: whether the password prompt is there."""
    with_prompt = True

    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a network namespace of its own")
        self.box = Sandbox(BIN, FAKE, XWIN, os.path.join(ARTIFACTS, self._testMethodName))
        # The program and the tool run as alice, who is not root...
        sandbox_env = self.box.env
        self.box.env = lambda tool=True: dict(sandbox_env(tool), FAKE_TAILSCALE_CALLER="alice")
        # ...and the prompt runs what it is given as root, as pkexec does once the password is
        # accepted.
        self.pkexec = os.path.join(self.box.root, "pkexec")
        if self.with_prompt:
            self.prompt('echo "$@" >> "$0.log"\nFAKE_TAILSCALE_CALLER=root exec "$@"\n')
        self.driver = WebDriver(self.box, args=("--account=alice", f"--pkexec={self.pkexec}",
                                                *self.before_start()))
        wait_for("the page's bridge",
                 lambda: self.driver.execute("return !!window.__TAVILON__;"))

    def tearDown(self):
        self.driver.quit()
        self.box.close()

    def before_start(self):
        """Readies what the program finds at its start; returns further switches for it."""
        return ()

    def prompt(self, script):
        with open(self.pkexec, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(self.pkexec, stat.S_IRWXU)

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


class LinuxTest(LinuxRoad):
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

    def test_the_snapshot_says_what_to_type_and_a_dismissed_prompt_changes_nothing(self):
        # The program answers once its first pass has looked for the tool.
        kind, snap = wait_for("the first snapshot", lambda: (lambda r: r[0] == "ok" and r)(
            self.driver.invoke("get_snapshot")))
        self.assertTrue(snap["desktop"]["passwordPrompt"])
        self.assertEqual(snap["desktop"]["operatorCommand"], "sudo tailscale set --operator=alice")

        self.prompt("echo 'Error executing command as another user: Request dismissed' >&2\n"
                    "exit 126\n")
        kind, text = self.driver.invoke("allow_operator")
        self.assertEqual(kind, "err")
        self.assertIn("Tavilon didn't get permission, so nothing changed.", text)
        self.assertNotIn("Request dismissed", text)
        self.assertEqual([c for c in self.box.tool_calls() if c[0] == "set"], [])

    def test_signing_in_with_another_account_keeps_the_operator(self):
        # Current Tailscale releases: login makes a new profile that names no operator, and
        # refuses anyone but root partway.
        # An address no browser is handed (only https ones are), whatever this machine has.
        self.box.update_tailnet(lambda s: s.update(
            prefs={"operator": "alice"}, commands={"login": {"new_profile": True}},
            login_url="http://login.tailscale.test/a/0123456789ab"))
        self.assertEqual(self.driver.invoke("sign_in", {"newAccount": True}), ("ok", None))
        self.assertEqual(self.prompted(), [[FAKE, "login", "--operator=alice"]])
        self.assertEqual(self.box.tailnet()["prefs"]["operator"], "alice")


class FirstSetupTest(LinuxRoad):
    """A computer where nobody has signed in yet: its service stopped, and Tailscale, once
    started, takes changes (a sign-in too) only from root and its operator. Alice goes from
    "Start Tailscale" through the operator step and the sign-in to the mode step."""

    STANDIN = os.path.join(os.path.dirname(__file__), "..", "commands", "systemd_standin.py")

    def before_start(self):
        self.box.set_tailnet({
            "backend_state": "NeedsLogin", "operator_only": True, "prefs": {"operator": ""},
            # An address no browser is handed (only https ones are), whatever this machine has.
            "login_url": "http://login.tailscale.test/a/0123456789ab",
            "commands": {"status": {"exit_code": 1, "stdout": "", "stderr": DAEMON_DOWN}}})
        # systemd, on the suite's own session bus: it starts the service when asked.
        answer = os.path.join(self.box.root, "systemd-answer")
        with open(answer, "w") as f:
            f.write("ok\n")
        self.systemd_log = os.path.join(self.box.root, "systemd.log")
        bus = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        # The system's Python, which has GLib's bindings.
        manager = subprocess.Popen(
            ["/usr/bin/python3", self.STANDIN, bus, answer, self.systemd_log],
            stdout=subprocess.PIPE, text=True)
        self.box.procs.append(manager)
        self.assertTrue(manager.stdout.readline().startswith("ready "))
        return (f"--systemd-bus={bus}",)

    def systemd_asked(self):
        if not os.path.exists(self.systemd_log):
            return []
        with open(self.systemd_log) as f:
            return [line.strip() for line in f if line.strip()]

    def sign_in_runs(self):
        return [c for c in self.box.tool_calls() if c[0] in ("up", "login")]

    def test_from_a_stopped_service_through_the_operator_step_to_the_mode_step(self):
        self.driver.wait_text("Tailscale is installed but not running.", timeout=90)
        self.driver.click_text("Start Tailscale")
        wait_for("systemd asked", self.systemd_asked)
        self.assertEqual(self.systemd_asked(), ["tailscaled.service replace interactive"])
        # The service comes up signed out.
        self.box.update_tailnet(lambda s: s.pop("commands"))

        self.driver.wait_text(REFUSES, timeout=90)
        self.assertNotIn("Sign in with Tailscale", self.driver.text())
        self.driver.screenshot("operator step before sign-in")
        # Signing in now is refused, and says so.
        kind, text = self.driver.invoke("sign_in")
        self.assertEqual(kind, "err")
        self.assertIn(OPERATOR_ONLY, text)
        self.assertIn(f"Couldn't sign in to Tailscale: {OPERATOR_ONLY}", self.box.events())
        self.assertEqual(self.box.tailnet().get("backend_state"), "NeedsLogin")
        if self.with_prompt:
            self.driver.click_text("Allow this account")
            self.allowed()
        else:
            shown = "return document.querySelector('.command-text').textContent;"
            self.assertEqual(self.driver.execute(shown), "sudo tailscale set --operator=alice")
            self.assertEqual(self.prompted(), [])
            # Typed in a terminal.
            subprocess.run([FAKE, "set", "--operator=alice"], check=True,
                           env=dict(self.box.env(), FAKE_TAILSCALE_CALLER="root"))

        self.driver.wait_text("Sign in with Tailscale", timeout=90)
        mark = len(self.sign_in_runs())
        self.driver.click_text("Sign in with Tailscale")
        self.driver.wait_text("Waiting for sign-in…", timeout=90)
        wait_for("the sign-in's run", lambda: self.sign_in_runs()[mark:])
        self.assertEqual(self.sign_in_runs()[mark:], [["up"]])
        # Tailscale took it from its operator: it printed the address and went on waiting.
        wait_for("the pending sign-in", lambda: self.box.tailnet().get("auth_url"))
        self.box.update_tailnet(lambda s: s.update(backend_state="Running", auth_url=""))

        self.driver.wait_text("How will you use this computer?", timeout=90)
        self.assertEqual([m for m in self.box.events() if m.startswith("Couldn't")],
                         [f"Couldn't sign in to Tailscale: {OPERATOR_ONLY}"])
        self.driver.screenshot("mode step")


class FirstSetupWithoutPasswordPromptTest(FirstSetupTest):
    with_prompt = False


class WithoutPasswordPromptTest(LinuxRoad):
    with_prompt = False

    def test_signing_in_with_another_account_shows_the_command_to_type(self):
        login = "sudo tailscale login --operator=alice"
        # Alice is the operator already; the program sees no prompt.
        self.box.update_tailnet(lambda s: s.setdefault("prefs", {}).update(operator="alice"))
        kind, snap = self.driver.invoke("get_snapshot")
        self.assertEqual(kind, "ok")
        self.assertFalse(snap["desktop"]["passwordPrompt"])
        self.assertEqual(snap["desktop"]["loginCommand"], login)
        self.assertEqual(self.driver.invoke("set_mode", {"mode": "client"}), ("ok", None))
        self.driver.wait_text("Settings", timeout=90)
        self.driver.click_text("Settings")
        self.driver.press("Use a different Tailscale account")
        self.driver.wait_text("To sign in with another account, run this in a terminal:")
        shown = "return document.querySelector('.command-text').textContent;"
        self.assertEqual(self.driver.execute(shown), login)
        self.driver.screenshot("sign-in command")

        self.driver.press("Copy")
        self.driver.wait_text("Copied")
        clipboard = subprocess.run([XWIN, "clipboard"], capture_output=True, text=True)
        self.assertEqual((clipboard.returncode, clipboard.stdout), (0, login))
        # Nothing was run: the command is the user's to type.
        self.assertEqual([c for c in self.box.tool_calls() if c[0] == "login"], [])
        self.assertEqual(self.prompted(), [])


if __name__ == "__main__":
    run_suite(__file__)
