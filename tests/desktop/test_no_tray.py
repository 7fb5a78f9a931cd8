"""A desktop that shows no tray icons (stock GNOME): the built program started at login says
once how to open it, its first closed window says it keeps running, its diagnostics have the
"linux-tray" row, and the snapshot follows a tray host that comes and goes.

This suite's bus has no StatusNotifierWatcher unless a test makes one. The first test runs the
program as it is installed (TAVILON_PLAIN_BIN: no WebDriver), so the package's test can run it
against the installed program by pointing that variable there."""

import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (NotificationServer, Sandbox, StatusNotifierWatcher,  # noqa: E402
                     WebDriver, _bus, in_private_network, run_suite, wait_for)

PLAIN = os.environ["TAVILON_PLAIN_BIN"]
BIN = os.environ["TAVILON_BIN"]
FAKE = os.environ["FAKE_TAILSCALE_BIN"]
XWIN = os.environ["XWIN_BIN"]
ARTIFACTS = os.environ.get("ARTIFACTS", "/tmp/tavilon-desktop-artifacts")

RUNNING = ("Tavilon", "Tavilon is running. This desktop shows no tray icons, so open Tavilon "
                      "from the application menu.")
KEEPS = ("Tavilon", "Tavilon keeps running in the background. Open it again from the "
                    "application menu.")
TRAY_ROW = {"id": "linux-tray", "group": "Tailscale", "title": "Tray icon", "status": "info",
            "detail": "This desktop shows no tray icons. On GNOME, the AppIndicator extension "
                      "(package gnome-shell-extension-appindicator) adds them.",
            "fix": None}
# One button: the click on the notification itself has no label to draw.
OPEN_BUTTONS = ["default", "", "open", "Open Tavilon"]

_NOTES = []


def notification_server():
    """A notification server on the suite's bus for the rest of the run."""
    if not _NOTES:
        _NOTES.append(NotificationServer())
    return _NOTES[0]


class NoTrayTest(unittest.TestCase):
    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a network namespace of its own")
        self.notes = notification_server()
        self.since = len(self.notes.shown)
        self.box = Sandbox(PLAIN, FAKE, XWIN, os.path.join(ARTIFACTS, self._testMethodName))

    def tearDown(self):
        self.box.close()

    def shown(self, note):
        """The ids of the notifications like `note` shown since the test began."""
        return [i + 1 for i, n in enumerate(self.notes.shown) if i >= self.since and n == note]

    def test_the_built_program_started_at_login_says_how_to_open_it(self):
        p = self.box.start("--hidden")
        # After the wait for a tray that may start a moment after the program.
        note = wait_for("the hidden start's notification", lambda: self.shown(RUNNING))
        self.assertEqual(self.notes.actions[note[0]], OPEN_BUTTONS)
        self.assertNotEqual(self.box.window_state(p), "mapped")

        # Its self-test has the row the Diagnostics view shows.
        ran = subprocess.run([PLAIN, "--self-test"], env=self.box.env(), capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        checks = json.loads(ran.stdout)["report"]["checks"]
        ids = [c["id"] for c in checks]
        self.assertEqual(ids[:4], ["installed", "running", "linux-operator", "linux-tray"])
        self.assertEqual(checks[3], TRAY_ROW)

        # The notification's button opens the window.
        self.notes.invoke(note[0], "open")
        self.box.wait_mapped(p)

        # The first close says once that it keeps running.
        self.box.close_window(p)
        wait_for("the close's notification", lambda: self.shown(KEEPS))
        self.assertEqual(self.box.start().wait(timeout=30), 0)
        self.box.wait_mapped(p, "the window to be mapped again")
        self.box.close_window(p)
        wait_for("the window to be hidden", lambda: self.box.window_state(p) != "mapped")
        # Nothing more comes of the second close; the hand-over round trip above took longer
        # than the first close's notification did.
        time.sleep(1)
        self.assertEqual(len(self.shown(KEEPS)), 1)
        self.assertEqual(len(self.shown(RUNNING)), 1)
        self.assertIsNone(p.poll())
        p.terminate()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_tray_that_comes_after_all_takes_the_notice_back(self):
        # A panel that starts later than the wait for it, as a slow login's may.
        p = self.box.start("--hidden")
        note = wait_for("the hidden start's notification", lambda: self.shown(RUNNING))[0]
        self.assertNotIn(note, self.notes.closed)
        watcher = StatusNotifierWatcher()
        try:
            wait_for("the notice taken back", lambda: note in self.notes.closed)
            wait_for("the icon to register", lambda: watcher.items)
            self.assertEqual(self.notes.closed.count(note), 1)
            self.assertIsNone(p.poll())
        finally:
            watcher.close()
        p.terminate()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_the_suites_bus_starts_no_installed_service(self):
        # A notification daemon installed on this machine would take the name of the suite's
        # stand-in at the program's first notification.
        names = _bus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.ListActivatableNames")
        self.assertEqual(names.strip(), "(['org.freedesktop.DBus'],)")

    def test_without_a_display_the_program_stays_in_the_tray(self):
        why = "Couldn't open the Tavilon window: cannot open a display"

        def start(*args):
            env = self.box.env()
            for name in ("DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(name, None)
            p = subprocess.Popen([PLAIN, *args], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            self.box.procs.append(p)
            return p

        def told():
            try:
                return [m for level, m in self.box.log() if level == "error" and m == why]
            except sqlite3.OperationalError:  # the database is being made
                return []

        for args in (["--hidden"], []):
            with self.subTest(args=args):
                since = len(self.notes.shown)
                p = start(*args)
                if not args:
                    # A start that shows the window says at once why there is none.
                    wait_for("the window's failure", lambda: told())
                else:
                    wait_for("the hidden start's notification", lambda: self.shown(RUNNING))
                    self.assertEqual(told(), [])
                    # Asked for the window later, by a second launch.
                    self.assertEqual(start().wait(timeout=30), 0)
                    wait_for("the window's failure", lambda: told())
                wait_for("the notification", lambda: ("Tavilon", why) in self.notes.shown[since:])
                self.assertIsNone(p.poll())
                p.terminate()
                self.assertEqual(p.wait(timeout=60), 0)
                self.assertEqual(len(told()), 1)
                self.box.close()
                self.box = Sandbox(PLAIN, FAKE, XWIN, self.box.artifacts)

    def test_the_snapshot_and_diagnostics_follow_the_tray_host(self):
        self.box.binary = BIN
        driver = WebDriver(self.box)
        watcher = None
        try:
            def tray_shown():
                # None until the program has its first look at the tool and answers.
                kind, snapshot = driver.invoke("get_snapshot")
                return snapshot["desktop"]["trayShown"] if kind == "ok" else None

            def diagnostics():
                kind, report = driver.invoke("run_diagnostics")
                self.assertEqual(kind, "ok", report)
                return report["checks"]

            wait_for("no tray host in the snapshot", lambda: tray_shown() is False)
            checks = diagnostics()
            ids = [c["id"] for c in checks]
            self.assertEqual(ids.count("linux-tray"), 1)
            self.assertEqual(ids[ids.index("linux-tray") - 1], "linux-operator")
            self.assertEqual(checks[ids.index("linux-tray")], TRAY_ROW)
            # A start with the window shown says nothing about the tray.
            self.assertEqual(self.shown(RUNNING), [])

            # A panel starts: the icon registers with its watcher and the snapshot follows.
            watcher = StatusNotifierWatcher()
            wait_for("a tray host in the snapshot", tray_shown)
            wait_for("the icon to register", lambda: watcher.items)
            self.assertNotIn("linux-tray", [c["id"] for c in diagnostics()])

            # Its host goes, the watcher stays; then the watcher comes back with a host.
            watcher.set_host(False)
            wait_for("the host gone from the snapshot", lambda: tray_shown() is False)
            watcher.close()
            watcher = StatusNotifierWatcher()
            wait_for("a tray host again", tray_shown)
            wait_for("the icon to register again", lambda: watcher.items)
            self.assertEqual(self.shown(RUNNING), [])
            self.assertEqual(self.shown(KEEPS), [])
        finally:
            if watcher:
                watcher.close()
            driver.quit()


if __name__ == "__main__":
    run_suite(__file__)
