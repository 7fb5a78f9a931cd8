"""The real program on a real (virtual) desktop: start, hidden start, one instance, closing,
the tray, start at login, the page's bridge, the web view loaded only when needed, and
quitting."""

import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (APP_ID, NotificationServer, Sandbox,  # noqa: E402
                     StatusNotifierWatcher, WebDriver, children, click_tray_item,
                     in_private_network, is_running, maps_library, open_files, process_start,
                     run_suite, tray_icon_sizes, tray_layout, wait_for, web_helper_pids,
                     web_helpers)

BIN = os.environ["TAVILON_BIN"]
FAKE = os.environ["FAKE_TAILSCALE_BIN"]
XWIN = os.environ["XWIN_BIN"]
VERSION = os.environ["TAVILON_VERSION"]
ARTIFACTS = os.environ.get("ARTIFACTS", "/tmp/tavilon-desktop-artifacts")

GATEWAY = {"ID": "nGate1", "HostName": "nas", "TailscaleIPs": ["100.64.0.7", "fd7a::7"],
           "Online": True, "ExitNodeOption": True, "OS": "linux"}


_TRAY_HOST = []


def tray_host():
    """A tray host on the suite's bus for the whole run, as a desktop panel provides one."""
    if not _TRAY_HOST:
        _TRAY_HOST.append(StatusNotifierWatcher())
    return _TRAY_HOST[0]


_NOTES = []


def notification_server():
    """A notification server on the suite's bus for the rest of the run."""
    if not _NOTES:
        _NOTES.append(NotificationServer())
    return _NOTES[0]


class DesktopTest(unittest.TestCase):
    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a network namespace of its own")
        self.tray_host = tray_host()
        self.box = Sandbox(BIN, FAKE, XWIN, os.path.join(ARTIFACTS, self._testMethodName))

    def tearDown(self):
        self.box.close()

    def startup_messages(self):
        """The start-up notification messages sent on the display from now on, as they come."""
        watch = subprocess.Popen([XWIN, "startup"], env=self.box.env(), stdout=subprocess.PIPE,
                                 text=True)
        self.box.procs.append(watch)
        self.assertEqual(watch.stdout.readline().strip(), "ready")
        messages = []
        threading.Thread(target=lambda: messages.extend(iter(watch.stdout.readline, "")),
                         daemon=True).start()
        return messages

    def started_entries(self):
        try:
            return [m for m in self.box.events() if m == f"Tavilon {VERSION} started."]
        except sqlite3.OperationalError:  # the database is being made
            return []

    def test_start_shows_window_and_close_only_hides_it(self):
        p = self.box.start()
        self.box.wait_mapped(p)
        self.assertEqual(self.started_entries(), [f"Tavilon {VERSION} started."])
        self.box.close_window(p)
        wait_for("the window to be hidden", lambda: self.box.window_state(p) != "mapped")
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "closing the window ended the program")

    def test_hidden_start_then_second_launch_brings_the_window(self):
        p = self.box.start("--hidden")
        wait_for("the tray", lambda: self.box.tray())
        self.assertNotEqual(self.box.window_state(p), "mapped")
        second = self.box.start("--hidden")
        self.assertEqual(second.wait(timeout=20), 0)
        self.box.wait_mapped(p)
        self.assertIsNone(p.poll())
        # The second launch never opened the database.
        self.assertEqual(len(self.started_entries()), 1)

    def test_a_second_launch_hands_its_start_up_notification_to_the_window(self):
        # The desktop started the second launch with a start-up notification (StartupNotify):
        # its busy cursor lasts until the message "remove" for its id, which the running
        # instance sends once it has shown the window.
        p = self.box.start("--hidden")
        wait_for("the tray", lambda: self.box.tray())
        messages = self.startup_messages()

        second = self.box.start(env={"DESKTOP_STARTUP_ID": "launcher-7_TIME4242"})
        self.assertEqual(second.wait(timeout=20), 0)
        self.box.wait_mapped(p)
        wait_for("the start-up notification to end",
                 lambda: 'remove: ID="launcher-7_TIME4242"\n' in messages)
        self.assertIsNone(p.poll())

    def test_hidden_start_loads_no_web_view_until_the_window_is_shown(self):
        self.box.set_tailnet({"backend_state": "Running", "peers": [GATEWAY]})
        registered = len(self.tray_host.items)
        p = self.box.start("--hidden")
        self.box.wait_tray("not connected", "Not connected", "Choose a gateway…", True)
        wait_for("the tray icon to register", lambda: len(self.tray_host.items) > registered)
        # Snapshots published while there is no page go nowhere, and bring no web view.
        self.box.update_tailnet(lambda s: s.update(exit_node="nGate1"))
        self.box.wait_tray("connected", "Connected · nas", "Disconnect", True)
        self.assertEqual(web_helpers(p.pid), [])
        self.assertFalse(maps_library(p.pid, "libwebkit2gtk"))
        self.assertFalse(maps_library(p.pid, "libgtk-3"))
        # GTK opened the display without probing GL: no GPU driver (nor its LLVM) in the tray.
        self.assertFalse(maps_library(p.pid, "libGLX_mesa"))
        self.assertFalse(maps_library(p.pid, "libLLVM"))
        self.assertNotEqual(self.box.window_state(p), "mapped")

        # The tray's Run Diagnostics makes the window and its page, and takes the page there:
        # the page asks for the snapshot, then gets the navigation and runs the diagnostics.
        click_tray_item(BIN, "Run Diagnostics")
        self.box.wait_mapped(p)
        self.assertIn("WebKitWebProcess", wait_for("the web view's helpers",
                                                   lambda: web_helpers(p.pid)))
        self.assertTrue(maps_library(p.pid, "libwebkit2gtk"))
        self.assertTrue(maps_library(p.pid, "libgtk-3"))
        wait_for("the diagnostics the page asked for", lambda: any(
            m.startswith("Ran diagnostics: ") for m in self.box.events()), timeout=120)
        self.assertIsNone(p.poll())

    def test_without_its_web_view_module_the_program_says_why_it_cannot_open(self):
        # A copy of the program in a folder without the module beside it.
        alone = os.path.join(self.box.root, "tavilon")
        shutil.copy(BIN, alone)
        self.box.binary = alone
        why = (f"Failed to setup app: {self.box.root}/tavilon-webview.so: "
               "cannot open shared object file: No such file or directory")

        shown = self.box.start()
        _, err = shown.communicate(timeout=60)
        self.assertEqual(shown.returncode, 101)
        self.assertIn(why, err.decode())

    def test_a_window_that_cannot_be_made_later_leaves_the_program_in_the_tray(self):
        notes = notification_server()
        modules = (("missing", None, "cannot open shared object file: No such file or directory"),
                   ("broken", b"not a shared object, though named like one\n" * 8,
                    "invalid ELF header"))
        for name, module, reason in modules:
            with self.subTest(name):
                folder = os.path.join(self.box.root, name)
                os.mkdir(folder)
                alone = os.path.join(folder, "tavilon")
                shutil.copy(BIN, alone)
                if module is not None:
                    with open(os.path.join(folder, "tavilon-webview.so"), "wb") as f:
                        f.write(module)
                self.box.binary = alone
                why = (f"Couldn't open the Tavilon window: {folder}/tavilon-webview.so: "
                       f"{reason}")
                starts = len(self.started_entries())
                quits = self.box.events().count("Tavilon quit.")

                # Started in the tray it runs until the window is first needed, and on.
                hidden = self.box.start("--hidden")
                wait_for("the start", lambda: len(self.started_entries()) == starts + 1)

                def notified():
                    return [b for t, b in notes.shown if t == "Tavilon" and b.startswith(why)]

                def logged():
                    return [m for level, m in self.box.log()
                            if level == "error" and m.startswith(why)]

                wait_for("the tray's Open Tavilon",
                         lambda: click_tray_item(alone, "Open Tavilon") or True)
                wait_for("the notification", lambda: len(notified()) == 1)
                self.assertEqual(logged(), notified())
                # A second launch asks for the window too, and gets the same answer; its busy
                # cursor ends all the same.
                messages = self.startup_messages()
                launch_id = f"launcher-{name}_TIME4343"
                self.assertEqual(
                    self.box.start(env={"DESKTOP_STARTUP_ID": launch_id}).wait(timeout=30), 0)
                wait_for("the second notification", lambda: len(notified()) == 2)
                wait_for("the start-up notification to end",
                         lambda: f'remove: ID="{launch_id}"\n' in messages)
                self.assertIsNone(hidden.poll())
                self.assertEqual(len(logged()), 1)
                self.assertEqual(self.box.events().count("Tavilon quit."), quits)
                self.assertNotEqual(self.box.window_state(hidden), "mapped")
                hidden.terminate()
                self.assertEqual(hidden.wait(timeout=60), 0)

    def test_termination_signals_quit_the_way_the_tray_does(self):
        # One signal, or two at once: at logout systemd sends SIGTERM and then SIGHUP, and the
        # second must not cut short the quit the first began.
        sequences = ((signal.SIGTERM,), (signal.SIGINT,), (signal.SIGHUP,),
                     (signal.SIGTERM, signal.SIGHUP), (signal.SIGTERM, signal.SIGINT))
        for numbers in sequences:
            with self.subTest("+".join(n.name for n in numbers)):
                starts = len(self.started_entries())
                quits = self.box.events().count("Tavilon quit.")
                p = self.box.start("--hidden")
                wait_for("the start", lambda: len(self.started_entries()) == starts + 1)
                for number in numbers:
                    p.send_signal(number)
                self.assertEqual(p.wait(timeout=60), 0)
                self.assertEqual(self.box.events().count("Tavilon quit."), quits + 1)
                self.assertEqual(self.box.events()[-1], "Tavilon quit.")

    def test_quitting_ends_the_children_it_started(self):
        # A run of the tool or of the HTTP helper that hangs when the program quits ends with
        # it: no process and no zombie is left, whether a signal or the tray asked.
        tool = os.path.realpath(FAKE)
        helper = os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(BIN)),
                                               "tavilon-fetch"))
        # Takes connections and never answers: the public-address lookup hangs on it.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        self.addCleanup(silent.close)
        hanging_status = {"backend_state": "Running", "commands": {"status": {"hang": True}}}
        rows = (
            ("the tool, on SIGTERM", hanging_status, tool, (),
             lambda p: p.send_signal(signal.SIGTERM)),
            ("the tool, on the tray's Quit", hanging_status, tool, (),
             lambda p: wait_for("the tray's Quit",
                                lambda: click_tray_item(BIN, "Quit Tavilon") or True)),
            ("the HTTP helper, on SIGTERM", {"backend_state": "Running"}, helper,
             (f"--ip-info-base=http://127.0.0.1:{silent.getsockname()[1]}",),
             lambda p: p.send_signal(signal.SIGTERM)),
        )
        for why, tailnet, program, args, quit in rows:
            with self.subTest(why):
                self.box.set_tailnet(tailnet)
                p = self.box.start("--hidden", *args)
                hanging = wait_for(f"a run of {program}", lambda: {
                    pid: start for pid, (exe, start) in children(p.pid).items()
                    if exe == program}, timeout=120)
                quit(p)
                self.assertEqual(p.wait(timeout=60), 0)
                left = [pid for pid, start in hanging.items() if process_start(pid) == start]
                self.assertEqual(left, [], "still there once the program has ended")

    def test_a_quit_that_hangs_and_is_cut_short_still_ends_the_children(self):
        # The quit waits for a main loop that is stuck making the window on a display that never
        # answers; a signal after the quit's grace ends the process, and the tool's hanging run
        # with it: none is left to init.
        tool = os.path.realpath(FAKE)
        display = ":4242"
        # In this network namespace alone: X clients try this abstract socket first.
        silent = socket.socket(socket.AF_UNIX)
        silent.bind("\0/tmp/.X11-unix/X" + display[1:])
        silent.listen(16)
        self.addCleanup(silent.close)
        self.box.set_tailnet({"backend_state": "Running", "commands": {"status": {"hang": True}}})
        p = self.box.start("--hidden", env={"DISPLAY": display})

        def hanging():
            return {pid: start for pid, (exe, start) in children(p.pid).items() if exe == tool}
        wait_for("a run of the tool", hanging, timeout=120)
        # The window asked for: the main thread connects to the display and waits for its answer.
        self.box.start(env={"DISPLAY": display})
        silent.settimeout(120)
        connection, _ = silent.accept()
        self.addCleanup(connection.close)

        p.send_signal(signal.SIGTERM)
        # Within the grace a further signal is ignored; the first one after it, sent while a run
        # of the tool hangs, ends the process.
        seen = {}

        def ended():
            runs = hanging()
            seen.update(runs)
            if runs and p.poll() is None:
                p.send_signal(signal.SIGTERM)
            return p.poll() is not None
        wait_for("the end by a further signal", ended, interval=0.25, timeout=120)
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertTrue(seen)
        left = [pid for pid, start in seen.items() if process_start(pid) == start]
        self.assertEqual(left, [], "still there once the program has ended")

    def test_the_web_view_gets_none_of_the_descriptors_the_program_was_started_with(self):
        # Whoever starts the program may leave descriptors open in it (a file, a pipe). It keeps
        # them, and hands none on: the web view's processes, which WebKit starts, hold none.
        path = os.path.join(self.box.root, "inherited")
        inherited = [os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), *os.pipe()]
        for fd in inherited:
            self.addCleanup(os.close, fd)
        pipe = os.readlink(f"/proc/self/fd/{inherited[1]}")
        p = self.box.start(pass_fds=inherited)
        helpers = wait_for("both of the web view's processes",
                           lambda: (lambda found: len(found) >= 2 and found)(
                               web_helper_pids(p.pid)), timeout=120)
        self.assertLessEqual({path, pipe}, open_files(p.pid))
        for pid, name in helpers.items():
            self.assertEqual({path, pipe} & open_files(pid), set(), name)

    def test_a_launch_the_running_instance_does_not_answer_ends_and_says_why(self):
        p = self.box.start("--hidden")
        wait_for("the first start", lambda: len(self.started_entries()) == 1)
        messages = self.startup_messages()
        os.kill(p.pid, signal.SIGSTOP)
        try:
            second = self.box.start(env={"DESKTOP_STARTUP_ID": "gave-up_TIME1"})
            _, err = second.communicate(timeout=60)
        finally:
            os.kill(p.pid, signal.SIGCONT)
        self.assertEqual(second.returncode, 1)
        self.assertIn("tavilon: Tavilon is already running but did not answer; try again, or "
                      "end it first.", err.decode())
        # The second launch never opened the database.
        self.assertEqual(len(self.started_entries()), 1)
        self.assertIsNone(p.poll())
        # Continued, the instance finds that launch's request first and a waiting one after it:
        # only the waiting one is answered, and only its notification ended.
        third = self.box.start(env={"DESKTOP_STARTUP_ID": "waits_TIME2"})
        self.assertEqual(third.wait(timeout=30), 0)
        wait_for("the waiting launch's notification to end",
                 lambda: 'remove: ID="waits_TIME2"\n' in messages)
        self.assertNotIn('remove: ID="gave-up_TIME1"\n', messages)

    def test_a_launch_with_a_refused_runtime_folder_ends_and_says_why(self):
        folder = os.path.join(self.box.root, "runtime", APP_ID)
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        p = self.box.start("--hidden")
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn(f"tavilon: can't tell whether Tavilon is already running: {folder}: "
                      "not a private folder", err.decode())
        self.assertFalse(os.path.exists(self.box.db_path()))

    def test_a_start_that_cannot_use_its_database_says_why_where_a_user_sees_it(self):
        # Started at login, nobody reads the standard error: a notification says it.
        notes = notification_server()
        db = self.box.db_path()
        folder = os.path.dirname(db)

        def garbage():
            os.makedirs(folder, exist_ok=True)
            with open(db, "wb") as f:
                f.write(b"not a database, though named like one\n" * 8)

        def a_folder():
            os.makedirs(db)

        held = []

        def locked():
            os.makedirs(folder, exist_ok=True)
            con = sqlite3.connect(db, isolation_level=None)
            con.execute("CREATE TABLE t (x)")
            con.execute("BEGIN EXCLUSIVE")
            con.execute("INSERT INTO t VALUES (1)")
            held.append(con)

        cases = (
            ("garbage", garbage,
             f"Tavilon's database at {db} is damaged (file is not a database). Move the file "
             "aside (Tavilon then starts with its default settings and an empty activity log), "
             "then start Tavilon again."),
            ("a folder", a_folder,
             f"Tavilon's database at {db} is a folder. Move it aside, then start Tavilon again."),
            ("locked", locked,
             f"Another program is using Tavilon's database at {db}. Close it, then start "
             "Tavilon again."),
        )
        for name, make, said in cases:
            with self.subTest(name):
                shutil.rmtree(folder, ignore_errors=True)
                make()
                shown = len(notes.shown)
                p = self.box.start("--hidden")
                _, err = p.communicate(timeout=120)
                for con in held:
                    con.close()
                held.clear()
                self.assertEqual(p.returncode, 101)
                self.assertIn(f"Failed to setup app: {said}\n", err.decode())
                self.assertEqual(notes.shown[shown:], [("Tavilon couldn't start", said)])

    def test_a_setting_the_database_does_not_take_is_refused_and_not_shown(self):
        driver = WebDriver(self.box)
        try:
            wait_for("get_snapshot", lambda: driver.invoke("get_snapshot")[0] == "ok")
            # Another program inside a write of its own, as the sqlite3 tool leaves it.
            holder = sqlite3.connect(self.box.db_path(), isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            try:
                reply = driver.invoke("update_settings", {"patch": {"notifications": False}})
                snapshot = driver.invoke("get_snapshot")[1]
            finally:
                holder.close()
            self.assertEqual(reply, ("err", "Couldn't save the setting: another program is "
                                            "using Tavilon's database."))
            self.assertTrue(snapshot["settings"]["notifications"])
            stored = self.box.settings()
            self.assertTrue(stored is None or stored["notifications"])
            # Once the other program is gone the same switch is stored.
            reply = driver.invoke("update_settings", {"patch": {"notifications": False}})
            self.assertEqual(reply[0], "ok")
            self.assertFalse(self.box.settings()["notifications"])
        finally:
            driver.quit()

    def test_tray_without_tailscale(self):
        self.box.start("--hidden", tool=False)
        tray = self.box.wait_tray("not installed", "Tailscale isn't installed", "Connect", False)
        self.assertEqual(tray["by_id"]["detail"]["text"], "Open Tavilon to set it up")
        self.assertEqual(tray["by_id"]["toggle"]["text"], "Connect")
        self.assertFalse(tray["by_id"]["toggle"]["enabled"])

    def test_tray_says_starting_until_the_tool_has_answered(self):
        # The first status read takes seconds, as with a slow tool or a large tailnet: the
        # tray says nothing of Tailscale until it has answered.
        self.box.set_tailnet({"backend_state": "Running", "peers": [GATEWAY], "commands": {
            "status": {"delay_ms": 3000, "times": 1}}})
        self.box.start("--hidden")
        seen = []

        def settled():
            t = self.box.tray()
            if not t:
                return False
            shown = (t["title"], t["by_id"]["status"]["text"])
            if not seen or seen[-1] != shown:
                seen.append(shown)
            return shown == ("Tavilon · Not connected", "Not connected")

        wait_for("tray: not connected", settled, interval=0.01)
        self.assertFalse([s for s in seen if "isn't installed" in s[0] + s[1]], seen)
        self.assertIn(("Tavilon · Starting…", "Starting…"), seen)

    def test_tray_follows_the_tailnet(self):
        self.box.set_tailnet({"backend_state": "Running", "peers": [GATEWAY]})
        self.box.start("--hidden")
        self.box.wait_tray("not connected", "Not connected", "Choose a gateway…", True)
        # Someone picks the exit node outside the program: the tray follows.
        self.box.update_tailnet(lambda s: s.update(exit_node="nGate1"))
        self.box.wait_tray("connected", "Connected · nas", "Disconnect", True)
        # The daemon stops answering.
        self.box.update_tailnet(lambda s: s.update(commands={"status": {
            "exit_code": 1, "stdout": "", "stderr": "failed to connect to local tailscaled"}}))
        self.box.wait_tray("not running", "Tailscale isn't running", "Connect", False)

    def test_page_bridge_autostart_and_quit(self):
        wrapper = os.path.join(self.box.root, "tavilon-wrapper")
        exit_file = os.path.join(self.box.root, "exit-code")
        with open(wrapper, "w") as f:
            # Written whole, then renamed: the test waits for the file to exist.
            f.write(f'#!/bin/sh\n"{BIN}" "$@"\necho $? > "{exit_file}.part"\n'
                    f'mv "{exit_file}.part" "{exit_file}"\n')
        os.chmod(wrapper, 0o755)
        self.box.binary = wrapper
        driver = WebDriver(self.box)
        try:
            wait_for("the page's bridge",
                     lambda: driver.execute("return !!window.__TAVILON__;"))
            kind, snapshot = wait_for("get_snapshot",
                                      lambda: (lambda r: r[0] == "ok" and r)(
                                          driver.invoke("get_snapshot")))
            self.assertEqual(snapshot["platform"], "linux")
            self.assertEqual(snapshot["appVersion"], VERSION)

            self.assertEqual(driver.invoke("no_such_command"),
                             ("err", "Command no_such_command not found"))
            self.assertEqual(driver.invoke("get_events", {"limit": 1.5}), (
                "err", "invalid args `limit` for command `get_events`: invalid type: "
                       "floating point `1.5`, expected i64"))

            self.assertEqual(driver.invoke("set_autostart", {"enabled": True}), ("ok", True))
            with open(self.box.autostart_entry()) as f:
                self.assertIn(" --hidden\n", f.read())
            self.assertTrue(driver.invoke("get_snapshot")[1]["autostart"])
            self.assertEqual(driver.invoke("set_autostart", {"enabled": False}), ("ok", False))
            self.assertFalse(os.path.exists(self.box.autostart_entry()))
            self.assertIn("Tavilon will open when you log in.", self.box.events())

            driver.screenshot("page")
            # The program ends before the page could read quit's reply.
            driver.execute("setTimeout(() => window.__TAVILON__.invoke('quit', {}), 200); return 1;")
            wait_for("the program to end", lambda: os.path.exists(exit_file))
            with open(exit_file) as f:
                self.assertEqual(f.read().strip(), "0")
            self.assertEqual(self.box.events().count("Tavilon quit."), 1)
        finally:
            driver.quit()

    def test_a_page_whose_web_process_ended_is_loaded_again(self):
        # Ended twice in a row, the second time within the time that keeps a page that ends its
        # process at once from being loaded in a loop, the page is loaded when that time is up.
        for ends in (1, 2):
            with self.subTest(ends=ends):
                self.end_web_process(ends)

    def end_web_process(self, times):
        driver = WebDriver(self.box)
        program = None
        try:
            wait_for("the page's bridge", lambda: driver.execute("return !!window.__TAVILON__;"))
            program = next(pid for pid, (exe, _) in children(driver.proc.pid).items()
                           if os.path.realpath(exe) == os.path.realpath(BIN))
            ended = []

            def web_processes():
                return [pid for pid, name in web_helper_pids(program).items()
                        if name == "WebKitWebProcess" and pid not in ended]

            for _ in range(times):
                # As a crash or the out-of-memory killer would end it. (The driver's session
                # ends with it.)
                for pid in wait_for("a web process", web_processes):
                    os.kill(pid, signal.SIGKILL)
                    ended.append(pid)
                wait_for("the page loaded in a new web process", web_processes)
                self.assertTrue(is_running(program))
                # The window, closed and shown again from the tray, is drawn anew with that
                # page: without one it is a single colour.
                subprocess.run([XWIN, "close", "Tavilon", str(program)], check=True)
                wait_for("the window to be hidden",
                         lambda: self.box.window_state_of(program) != "mapped")
                click_tray_item(BIN, "Open Tavilon", pid=program)
                wait_for("the window again",
                         lambda: self.box.window_state_of(program) == "mapped")
                wait_for("the page drawn", lambda: int(subprocess.run(
                    [XWIN, "colours", "Tavilon", str(program)], capture_output=True,
                    text=True).stdout.strip() or 0) > 16)
            self.assertTrue(is_running(program))
        finally:
            driver.quit()
            # Its session ended with the web process, so the driver cannot end the program: a
            # program left running would keep its tray item on the suite's bus for the next test.
            if program is not None and is_running(program):
                os.kill(program, signal.SIGTERM)
                wait_for("the program to end", lambda: not is_running(program))

    def test_the_window_and_the_tray_carry_the_programs_icon_at_every_size(self):
        p = self.box.start()
        self.box.wait_mapped(p)
        # The window list and the title bar draw the logo at their own sizes.
        icon = subprocess.run([XWIN, "icon", "Tavilon", str(p.pid)], capture_output=True,
                              text=True)
        self.assertEqual(icon.stdout.split(),
                         ["16x16", "24x24", "32x32", "48x48", "64x64", "128x128"])
        # A panel takes the tray icon that fits its size and the screen's scale.
        sizes = wait_for("the tray item", lambda: tray_icon_sizes(BIN, pid=p.pid))
        self.assertEqual(sizes, [(n, n) for n in (16, 22, 24, 32, 48, 64, 96, 128)])
        # With no detail to say, the menu shows no blank line.
        wait_for("the tray after the tool's answer",
                 lambda: self.box.tray_text("status") not in (None, "Starting…"))
        self.assertEqual(self.box.tray_text("detail"), "")
        # The root and its nine items.
        items = re.findall(r"\(\d+, \{([^{}]*)\}", tray_layout(BIN, pid=p.pid)[0])[1:]
        blank = [i for i in items if "'separator'" not in i and "'visible': <false>" not in i
                 and re.search(r"'label': <' *'>", i)]
        self.assertEqual(len(items), 9)
        self.assertEqual(blank, [])
        p.terminate()
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_hidden_window_draws_nothing_and_shows_the_latest_state_when_shown(self):
        # WebKit tells the page when its window is hidden or shown; the page draws nothing
        # while it cannot be seen.
        self.box.set_tailnet({"backend_state": "Running", "peers": [GATEWAY]})
        driver = WebDriver(self.box)
        try:
            wait_for("the page's bridge", lambda: driver.execute("return !!window.__TAVILON__;"))
            self.assertEqual(driver.invoke("set_mode", {"mode": "client"}), ("ok", None))
            drawn = "return document.querySelector('main').textContent.includes(arguments[0]);"
            wait_for("the gateway counted", lambda: driver.execute(drawn, "1 available"))
            visibility = "return document.visibilityState;"
            self.assertEqual(driver.execute(visibility), "visible")
            driver.execute("window.__counts = []; window.__TAVILON__.listen('snapshot', p =>"
                           " window.__counts.push(p.gateways.length)); return 1;")

            self.assertEqual(driver.invoke("hide_window"), ("ok", None))
            wait_for("the page told it is hidden",
                     lambda: driver.execute(visibility) == "hidden")
            second_gateway = dict(GATEWAY, ID="nGate2", HostName="vault",
                                  TailscaleIPs=["100.64.0.8", "fd7a::8"])
            self.box.update_tailnet(lambda s: s["peers"].append(second_gateway))
            wait_for("the snapshot of two gateways",
                     lambda: 2 in driver.execute("return window.__counts;"), timeout=120)
            self.assertFalse(driver.execute(drawn, "2 available"))

            second = self.box.start()
            self.assertEqual(second.wait(timeout=20), 0)
            wait_for("the page told it is shown",
                     lambda: driver.execute(visibility) == "visible")
            wait_for("the two gateways counted", lambda: driver.execute(drawn, "2 available"))
        finally:
            driver.quit()

    def test_a_snapshot_larger_than_a_piece_reaches_the_page_whole_and_in_order(self):
        # As an event and as the reply to the page's own request.
        # Long names make the snapshot's text over a megabyte: it goes to the page in pieces.
        count = 2000
        peers = [{"ID": f"nGate{i}", "HostName": f"gateway-{i:05d}-" + "x" * 49,
                  "TailscaleIPs": [f"100.64.{i // 256}.{i % 256}", f"fd7a::{i:x}"],
                  "Online": True, "ExitNodeOption": True, "OS": "linux"} for i in range(count)]
        self.box.set_tailnet({"backend_state": "Running", "peers": peers})
        driver = WebDriver(self.box)
        try:
            wait_for("the page's bridge", lambda: driver.execute(
                "return !!window.__TAVILON__ && window.__TAVILON__.invoke('get_snapshot', {})"
                ".then(() => true, () => false);"))
            driver.execute("window.__got = [];"
                           "window.__TAVILON__.listen('snapshot', p => window.__got.push(p));"
                           "return 1;")
            got = ("return window.__got.map(p => [JSON.stringify(p).length, p.gateways.length,"
                   " (p.gateways.find(g => g.current) || {}).id || null]);")
            last = f"nGate{count - 1}"
            self.box.update_tailnet(lambda s: s.update(exit_node=last))
            wait_for("the snapshot of the last gateway in use",
                     lambda: any(g[2] == last for g in driver.execute(got)), timeout=120)
            self.box.update_tailnet(lambda s: s.update(exit_node="nGate0"))
            wait_for("the snapshot of the first gateway in use",
                     lambda: any(g[2] == "nGate0" for g in driver.execute(got)), timeout=120)
            seen = driver.execute(got)
            for size, gateways, _ in seen:
                self.assertGreater(size, 1 << 20)
                self.assertEqual(gateways, count)
            in_use = [g[2] for g in seen]
            self.assertLess(in_use.index(last), in_use.index("nGate0"), seen)

            # The page's own request is answered in pieces too, and a reloaded page's as well.
            ask = ("return window.__TAVILON__.invoke('get_snapshot', {}).then(p => "
                   "[JSON.stringify(p).length, p.gateways.length, "
                   "(p.gateways.find(g => g.current) || {}).id || null]);")
            size, gateways, current = driver.execute(ask)
            self.assertGreater(size, 1 << 20)
            self.assertEqual((gateways, current), (count, "nGate0"))
            driver.execute("window.__before = true; setTimeout(() => location.reload()); "
                           "return 1;")
            wait_for("the reloaded page's snapshot", lambda: driver.execute(
                "return !window.__before && !!document.querySelector('.main') && "
                "!document.querySelector('[aria-label=Loading]');"), timeout=120)
            self.assertEqual(driver.execute(ask)[1:], [count, "nGate0"])
        finally:
            driver.quit()


if __name__ == "__main__":
    run_suite(__file__)
