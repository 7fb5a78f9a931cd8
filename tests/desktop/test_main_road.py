"""The main road end to end: the real program in its window, driven through its own page as a
user would, while the fake tool plays a tailnet that changes underneath it.

The program looks up its public address and probes public hosts, so the suite runs in a
network namespace of its own (loopback only), with a session bus of its own inside it."""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (PRIVATE_NET, NotificationServer, Sandbox,  # noqa: E402
                     StatusNotifierWatcher, WebDriver, click_tray_item, run_suite,
                     uri_handler_present, wait_for)

BIN = os.environ["TAVILON_BIN"]
FAKE = os.environ["FAKE_TAILSCALE_BIN"]
XWIN = os.environ["XWIN_BIN"]
ARTIFACTS = os.environ.get("ARTIFACTS", "/tmp/tavilon-desktop-artifacts")

NAS = {"ID": "nGate1", "HostName": "nas", "TailscaleIPs": ["100.64.0.7", "fd7a::7"],
       "Online": True, "ExitNodeOption": True, "OS": "linux",
       "fake_ping": {"via": "DERP(fra)", "latency": "23ms"}}
OFFICE = {"ID": "nGate2", "HostName": "office", "TailscaleIPs": ["100.64.0.9"],
          "Online": True, "ExitNodeOption": True, "OS": "windows"}
DAEMON_DOWN = ("failed to connect to local tailscaled; it doesn't appear to be running "
               "(sudo systemctl start tailscaled ?)")
# The sandbox has no system bus, so nothing grants keep-awake.
NO_SYSTEM_BUS = "the system bus can't be reached"
NOT_AWAKE = f"Sleep isn't blocked because {NO_SYSTEM_BUS}"
NOT_AWAKE_LOGGED = f"Couldn't keep this computer awake while sharing because {NO_SYSTEM_BUS}."


_DESKTOP = {}


def desktop_services():
    """A notification server and a tray host on the suite's own bus, for the whole run."""
    if not _DESKTOP:
        _DESKTOP.update(notes=NotificationServer(), tray=StatusNotifierWatcher())
    return _DESKTOP


def tailnet(**extra):
    state = {"backend_state": "Running", "peers": [dict(NAS), dict(OFFICE)]}
    state.update(extra)
    return state


def set_peer(state, peer_id, **fields):
    for p in state["peers"]:
        if p["ID"] == peer_id:
            p.update(fields)


class MainRoad(unittest.TestCase):
    def setUp(self):
        if os.environ.get(PRIVATE_NET) != "1":
            self.skipTest("needs a network namespace of its own")
        artifacts = os.path.join(ARTIFACTS, "main_road", self._testMethodName)
        shutil.rmtree(artifacts, ignore_errors=True)
        self.box = Sandbox(BIN, FAKE, XWIN, artifacts)
        self.driver = None
        self.shots = 0
        self.notes = desktop_services()["notes"]
        self.notes_from = len(self.notes.shown)

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        pid = self._read(self.pid_file) if hasattr(self, "pid_file") else None
        if pid and not os.path.exists(self.exit_file):
            with contextlib.suppress(OSError, ValueError):
                os.kill(int(pid), 9)
        if hasattr(self, "output") and os.path.exists(self.output):
            os.makedirs(self.box.artifacts, exist_ok=True)
            shutil.copy(self.output, self.box.artifacts)
        self.box.close()

    # ---- the program ---------------------------------------------------------------------
    def open_program(self, tool=True):
        """Starts the program through WebKitWebDriver, recording its process id and exit code."""
        self.pid_file = os.path.join(self.box.root, "pid")
        self.exit_file = os.path.join(self.box.root, "exit-code")
        wrapper = os.path.join(self.box.root, "tavilon-wrapper")
        self.output = os.path.join(self.box.root, "program-output.txt")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{BIN}" "$@" >>"{self.output}" 2>&1 &\n'
                    f'echo $! > "{self.pid_file}"\nwait $!\necho $? > "{self.exit_file}"\n')
        os.chmod(wrapper, 0o755)
        self.box.binary = wrapper
        try:
            self.driver = WebDriver(self.box, tool=tool)
            wait_for("the page's bridge",
                     lambda: self.driver.execute("return !!window.__TAVILON__;"))
        except AssertionError as e:
            raise AssertionError(f"{e}\nthe program's output:\n{self._read(self.output)}"
                                 ) from None

    @staticmethod
    def _read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return None

    def snap(self):
        kind, value = self.driver.invoke("get_snapshot")
        self.assertEqual(kind, "ok", value)
        return value

    # ---- steps and evidence --------------------------------------------------------------
    def shot(self, name):
        self.shots += 1
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        try:
            return self.driver.screenshot(f"{self.shots:02d}-{slug}")
        except Exception as e:  # the window may be gone
            return f"(no screenshot: {e})"

    @contextlib.contextmanager
    def step(self, name):
        try:
            yield
        except unittest.SkipTest:
            raise
        except Exception as e:
            shot = self.shot(f"failed {name}")
            raise AssertionError(f"step {name!r}: {e}\nscreenshot: {shot}") from None

    def see(self, *texts, timeout=60):
        last = {"missing": list(texts), "page": ""}

        def probe():
            page = self.driver.visible_text() or ""
            last.update(missing=[t for t in texts if t not in page], page=page)
            return not last["missing"]
        try:
            wait_for("page text", probe, timeout=timeout)
        except AssertionError:
            raise AssertionError(f"expected on the page: {last['missing']!r}\n"
                                 f"seen:\n{last['page']}") from None

    def home_is(self, timeout=60, **expected):
        """Waits until Home shows `expected` (keys of WebDriver.home; `metrics` as a subset)."""
        def probe():
            seen = self.driver.home()
            for k, v in expected.items():
                if k == "metrics":
                    if any(seen["metrics"].get(m) != list(x) for m, x in v.items()):
                        return False
                elif seen.get(k) != v:
                    return False
            return True
        try:
            wait_for("home", probe, timeout=timeout)
        except AssertionError:
            raise AssertionError(f"expected on Home {expected!r}\nseen {self.driver.home()!r}"
                                 ) from None

    def tray_is(self, status, toggle=None, enabled=None, detail=None, timeout=60):
        try:
            tray = self.box.wait_tray(status, status, toggle, enabled, timeout=timeout)
        except AssertionError:
            raise AssertionError(f"expected tray {status!r} / {toggle!r} / {enabled!r}; "
                                 f"seen {self.box.tray()!r}") from None
        if detail is not None:
            self.assertEqual(tray["by_id"]["detail"]["text"].strip(), detail, "tray detail")
        return tray

    def logged(self, message, level=None, timeout=60):
        def probe():
            return any(m == message and (level is None or lv == level)
                       for lv, m in self.box.log())
        try:
            wait_for("log", probe, timeout=timeout)
        except AssertionError:
            raise AssertionError(f"expected in the log: {level or ''} {message!r}\nseen: "
                                 f"{self.box.log()[-12:]!r}") from None

    def stored(self, timeout=60, **expected):
        def probe():
            s = self.box.settings() or {}
            return all(s.get(k) == v for k, v in expected.items())
        try:
            wait_for("settings", probe, timeout=timeout)
        except AssertionError:
            raise AssertionError(f"expected stored settings {expected!r}; "
                                 f"seen {self.box.settings()!r}") from None

    def writes_are(self, since, expected, timeout=60, settle=1.0):
        """The calls that change the tool's state since `since` are exactly `expected`."""
        try:
            wait_for("tool calls", lambda: len(self.box.writes(since)) >= len(expected),
                     timeout=timeout)
        except AssertionError:
            pass
        time.sleep(settle)
        self.assertEqual(self.box.writes(since), expected, "argument lists the tool received")

    def notified(self, title, body, since=None, timeout=60):
        """A desktop notification with exactly this title and body was shown (after `since`)."""
        def shown():
            return self.notes.shown[self.notes_from if since is None else since:]
        try:
            wait_for("notification", lambda: (title, body) in shown(), timeout=timeout)
        except AssertionError:
            raise AssertionError(f"expected notification {(title, body)!r}; "
                                 f"shown {shown()!r}") from None

    def mark(self):
        return len(self.box.tool_calls())

    def step_is(self, label):
        """The setup step shown is labelled exactly so (a label may leave out the total)."""
        shown = lambda: self.driver.execute(
            "const l = document.querySelector('.onboard .step-label');"
            "return l && l.textContent.trim();")
        try:
            wait_for("step label", lambda: shown() == label)
        except AssertionError:
            raise AssertionError(f"expected the step label {label!r}; shown {shown()!r}") from None

    def choose_mode(self, title):
        """Onboarding's last step: pick a mode and continue to Home."""
        self.see("How will you use this computer?")
        if title != "Connect to my gateway":
            self.driver.press(title)
        self.driver.press("Continue")
        self.see("Home", "Diagnostics", "Devices", "Settings")

    # ---- 1 ---------------------------------------------------------------------------------
    def test_1_first_start_from_install_to_home(self):
        self.box.set_tailnet(tailnet(backend_state="Stopped", commands={"status": {
            "exit_code": 1, "stdout": "", "stderr": DAEMON_DOWN}}))
        self.open_program(tool=False)
        may_open = not uri_handler_present(self.box.env())

        with self.step("Tailscale missing: the install step"):
            self.see("Install Tailscale", "Open download page",
                     "Install Tailscale with the steps for your distribution")
            # Nothing says yet how many steps follow: Tailscale has not answered.
            self.step_is("Step 1")
            self.tray_is("Tailscale isn't installed", "Connect", False,
                         detail="Open Tavilon to set it up")
            self.assertEqual(self.snap()["client"]["message"], "Install Tailscale to continue.")
            self.shot("install step")

        if may_open:  # there is no browser to take the download page
            with self.step("install: the download page is the whole step"):
                self.driver.press("Open download page")
                # No browser here: the opener's refusal is the only toast, not a failed download.
                toast = wait_for("a toast", lambda: self.driver.execute(
                    "const t = document.querySelector('.toast[data-state=open]');"
                    "return t && t.innerText;"))
                self.assertNotIn("Couldn't download", toast)
                self.assertEqual(self.box.tool_calls(), [])

        with self.step("the tool appears: the start step"):
            self.box.install_tool()
            self.see("Start Tailscale", "Tailscale is installed but not running.", timeout=60)
            self.step_is("Step 2")
            # On Linux the button starts the service: it says so.
            self.assertEqual(self.driver.execute(
                "return document.querySelector('.onboard .btn.primary').innerText.trim();"),
                "Start Tailscale")
            self.tray_is("Tailscale isn't running", "Connect", False)
            self.shot("start step")

        with self.step("start Tailscale"):
            mark = self.mark()
            self.driver.press("Start Tailscale")
            self.writes_are(mark, [["up", "--timeout=25s"]])
            self.logged("Asked Tailscale to start.", "info")

        with self.step("the client comes up signed out: the sign-in step"):
            # The daemon answers now, without an account.
            self.box.set_tailnet(tailnet(backend_state="NeedsLogin"))
            self.see("Sign in", "Sign in with Tailscale",
                     "Your browser opens the Tailscale sign-in page.")
            self.step_is("Step 3")
            self.tray_is("Sign in to Tailscale to connect.", "Choose a gateway…", True)
            self.logged("Tailscale needs you to sign in.", "warn")
            self.notified("Sign in to Tailscale", "Tavilon can't connect until you sign in again.")
            self.shot("sign-in step")

        if may_open:
            with self.step("sign in"):
                mark = self.mark()
                self.driver.press("Sign in with Tailscale")
                self.see("Waiting for sign-in…",
                         "Finish signing in in your browser. Tavilon continues automatically.")
                self.writes_are(mark, [["up"]])
                self.logged("Opened the Tailscale sign-in page in your browser.", "info")
                self.see("Open the sign-in page again")
                self.shot("waiting for sign-in")

        with self.step("signed in: choose a mode"):
            self.box.update_tailnet(lambda s: s.update(backend_state="Running", auth_url=""))
            self.see("How will you use this computer?", "Connect to my gateway", "Be the gateway")
            self.step_is("Step 4 of 4")
            login = self.snap()["tailscale"]["loginName"]
            self.assertTrue(login)
            self.see(f"Signed in as {login}")
            self.logged("Tailscale is running.", "info")
            self.shot("choose a mode")

        with self.step("Home"):
            self.choose_mode("Connect to my gateway")
            self.home_is(title="Not connected", look="off",
                         sentence="Choose a gateway to get started.", action="Connect")
            self.stored(mode="client")
            self.logged("Mode set to Client.", "info")
            self.tray_is("Not connected", "Choose a gateway…", True)
            self.shot("home")

    # ---- 2 ---------------------------------------------------------------------------------
    def test_2_client_connects_falls_back_reconnects_disconnects(self):
        self.box.set_tailnet(tailnet())
        self.open_program()
        with self.step("client mode"):
            self.choose_mode("Connect to my gateway")
            self.home_is(title="Not connected", sentence="Choose a gateway to get started.")

        with self.step("choose a gateway in the picker"):
            mark = self.mark()
            self.driver.press("Choose a gateway")
            self.see("Your internet traffic will leave through the computer you choose.",
                     "Online · Linux", "Online · Windows")
            self.shot("picker")
            self.driver.press("nas")
            self.home_is(title="Not connected", gateway="nas", action="Connect to nas",
                         sentence="Your traffic goes straight out through this network.")
            self.stored(gatewayId="nGate1", gatewayName="nas", wantConnected=False)
            self.tray_is("Not connected", "Connect to nas", True)
            self.assertEqual(self.box.writes(mark), [], "choosing while disconnected only saves")

        with self.step("settings: use local internet while the gateway is away"):
            self.driver.press("Settings")
            self.driver.press("Wait for it")
            self.driver.press("Use local internet")
            self.see("Uses this network until it's back")
            self.stored(onGatewayLost="local")
            self.driver.press("Home")

        with self.step("connect"):
            mark = self.mark()
            self.driver.press("Connect to nas")
            self.writes_are(mark, [["set", "--exit-node=100.64.0.7",
                                    "--exit-node-allow-lan-access=true"]])
            self.home_is(title="Connected", look="on", gateway="nas", action="Disconnect",
                         metrics={"Latency": ("23", "ms", "Relayed")})
            self.see("This session")
            self.tray_is("Connected · nas", "Disconnect", True, detail="Relayed · 23 ms")
            self.logged("Connecting to nas…", "info")
            self.logged("Connected to nas.", "info")
            self.notified("Connected", "Your internet traffic now goes through nas.")
            self.stored(wantConnected=True)
            pings = [c for c in self.box.tool_calls()[mark:] if c[0] == "ping"]
            self.assertIn(["ping", "--c", "1", "--until-direct=false", "--timeout", "3s",
                           "100.64.0.7"], pings)
            self.assertEqual([s["kind"] for s in self.box.sessions()], ["client"])
            self.shot("connected")

        with self.step("the gateway goes offline: fallback"):
            mark = self.mark()
            self.box.update_tailnet(lambda s: set_peer(s, "nGate1", Online=False))
            # The connect's quiet window (15 s) holds the fallback back.
            self.home_is(title="Using local internet", look="warn", gateway="nas",
                         sentence="Using this network's internet until the gateway is back.",
                         action="Disconnect", timeout=90)
            self.tray_is("Gateway offline · using local internet", "Disconnect", True)
            self.writes_are(mark, [["set", "--exit-node="]])
            self.logged("nas is offline. Using this network's internet until it's back.", "warn")
            self.notified("Gateway offline",
                          "nas isn't responding. Using this network's internet until it's back.")
            self.assertEqual(self.box.tailnet().get("exit_node", ""), "")
            self.shot("fallback")

        with self.step("the gateway returns: reconnected"):
            mark, shown = self.mark(), len(self.notes.shown)
            self.box.update_tailnet(lambda s: set_peer(s, "nGate1", Online=True))
            self.logged("nas is back. Reconnected.", "info", timeout=60)
            self.home_is(title="Connected", gateway="nas", action="Disconnect")
            self.tray_is("Connected · nas", "Disconnect", True)
            # Fallback, then connecting while the exit node is set again, then connected.
            self.notified("Connected", "Your internet traffic now goes through nas.", shown)
            self.writes_are(mark, [["set", "--exit-node=100.64.0.7",
                                    "--exit-node-allow-lan-access=true"]])
            self.shot("reconnected")

        with self.step("disconnect"):
            mark = self.mark()
            self.driver.press("Disconnect")
            self.writes_are(mark, [["set", "--exit-node="]])
            self.home_is(title="Not connected", gateway="nas", action="Connect to nas",
                         sentence="Your traffic goes straight out through this network.")
            self.tray_is("Not connected", "Connect to nas", True)
            self.logged("Disconnected. Traffic uses this network's internet again.", "info")
            self.stored(wantConnected=False, gatewayId="nGate1")
            self.assertTrue(all(s["ended"] is not None for s in self.box.sessions()),
                            self.box.sessions())
            # Each change notified once: connected, fallen back, connected again. While the
            # connect's quiet window holds the fallback back, the gateway is first seen offline.
            connected = ("Connected", "Your internet traffic now goes through nas.")
            paused = ("Gateway offline",
                      "nas isn't responding. Internet traffic is paused until it's back.")
            fallback = ("Gateway offline",
                        "nas isn't responding. Using this network's internet until it's back.")
            shown = self.notes.shown[self.notes_from:]
            self.assertIn(shown, [[connected, fallback, connected],
                                  [connected, paused, fallback, connected]])
            self.assertEqual(paused in shown,
                             ("warn", "nas stopped responding.") in self.box.log())
            self.shot("disconnected")

    # ---- 3 ---------------------------------------------------------------------------------
    def test_3_exit_node_changed_outside(self):
        self.box.set_tailnet(tailnet())
        self.open_program()
        with self.step("client mode"):
            self.choose_mode("Connect to my gateway")
            self.home_is(title="Not connected")
            # Changes inside the mode switch's quiet window (10 s) count as the program's own.
            time.sleep(11)

        with self.step("an exit node chosen outside: the page follows"):
            mark = self.mark()
            self.box.update_tailnet(lambda s: s.update(exit_node="nGate2"))
            self.home_is(title="Connected", gateway="office", action="Disconnect")
            self.tray_is("Connected · office", "Disconnect", True)
            self.logged("Now using office as the gateway (changed outside Tavilon).", "info")
            self.stored(gatewayId="nGate2", gatewayName="office", wantConnected=True)
            # Local-network access was off in the client while the settings want it on.
            self.writes_are(mark, [["set", "--exit-node-allow-lan-access=true"]])
            self.shot("adopted")

        with self.step("the exit node removed outside: the page follows"):
            mark = self.mark()
            self.box.update_tailnet(lambda s: s.update(exit_node=""))
            self.home_is(title="Not connected", gateway="office", action="Connect to office",
                         sentence="Your traffic goes straight out through this network.")
            self.tray_is("Not connected", "Connect to office", True)
            self.logged("Disconnected outside Tavilon (for example from the Tailscale menu).",
                        "info")
            self.stored(wantConnected=False, gatewayId="nGate2")
            # No reconnection behind the user's back.
            self.writes_are(mark, [], settle=5)
            self.shot("dropped outside")

    # ---- 4 ---------------------------------------------------------------------------------
    def test_4_host_shares_until_approved_then_stops(self):
        self.box.set_tailnet(tailnet(approve_exit_node=False))
        self.open_program()
        with self.step("host mode"):
            self.choose_mode("Be the gateway")
            self.home_is(title="Not sharing", look="off", action="Start sharing")
            self.stored(mode="host")
            self.tray_is("Not sharing", "Start sharing", True)

        with self.step("start sharing: waiting for approval"):
            mark = self.mark()
            self.driver.press("Start sharing")
            # tailscaled is a system service here, always unattended: no --unattended.
            self.writes_are(mark, [["set", "--advertise-exit-node=true"]])
            self.home_is(title="Waiting for approval", look="warn", action="Stop sharing",
                         sentence="An administrator needs to approve this computer as an exit "
                                  "node before devices can use it.")
            # There is no system bus here: the page and the log say sleep isn't blocked, and why.
            self.see(NOT_AWAKE)
            self.logged(NOT_AWAKE_LOGGED, "warn")
            self.tray_is("Waiting for approval", "Stop sharing", True)
            self.logged("Started sharing this connection as a gateway.", "info")
            self.stored(wantHosting=True, mode="host")
            host = self.snap()["host"]
            self.assertEqual((host["state"], host["advertising"], host["approved"]),
                             ("awaitingApproval", True, False))
            self.shot("waiting for approval")

        with self.step("the gateway is approved: online, not kept awake without a system bus"):
            self.box.update_tailnet(lambda s: s.update(approve_exit_node=True))
            self.home_is(title="Gateway online", look="on", action="Stop sharing",
                         sentence="Approved devices can send their internet traffic through "
                                  "this computer.")
            self.see("Online for", "Online now")
            self.tray_is("Gateway online", "Stop sharing", True,
                         detail="2 device(s) online in your tailnet")
            self.logged("Gateway is online. Approved devices can connect.", "info")
            self.notified("Gateway online",
                          "Approved devices can now route their traffic through this computer.")
            snap = self.snap()
            self.assertEqual((snap["host"]["keepAwake"], snap["host"]["keepAwakeFailure"]),
                             (False, NO_SYSTEM_BUS), snap["host"])
            sessions = self.box.sessions()
            self.assertEqual([(s["kind"], s["target"], s["ended"]) for s in sessions],
                             [("host", snap["tailscale"]["selfId"], None)])
            self.shot("gateway online")

        with self.step("keep-awake switched off and on while sharing"):
            self.driver.press("Settings")
            for value in (False, True):
                mark = self.mark()
                self.driver.toggle_switch("Keep this computer awake")
                self.stored(keepAwake=value)
                # Switched on, it is asked for anew and refused again; never said to be held.
                failure = NO_SYSTEM_BUS if value else None
                wait_for(f"host.keepAwakeFailure {failure}",
                         lambda: self.snap()["host"]["keepAwakeFailure"] == failure)
                self.assertFalse(self.snap()["host"]["keepAwake"])
                self.assertEqual(self.box.writes(mark), [])
                if not value:
                    self.driver.press("Home")
                    self.see("May go offline when it sleeps")
                    self.shot("keep-awake off")
                    self.driver.press("Settings")
            self.driver.press("Home")
            self.see(NOT_AWAKE)
            # Once for each time it was switched on and refused, not at every pass.
            wait_for("the second refusal logged",
                     lambda: [m for _, m in self.box.log()].count(NOT_AWAKE_LOGGED) == 2)

        with self.step("stop sharing"):
            mark = self.mark()
            self.driver.press("Stop sharing")
            self.writes_are(mark, [["set", "--advertise-exit-node=false"]])
            self.home_is(title="Not sharing", action="Start sharing")
            self.tray_is("Not sharing", "Start sharing", True)
            self.logged("Stopped sharing this connection.", "info")
            self.stored(wantHosting=False, mode="host")
            host = self.snap()["host"]
            self.assertEqual((host["keepAwake"], host["keepAwakeFailure"]), (False, None))
            self.assertIsNotNone(self.box.sessions()[-1]["ended"])
            self.shot("stopped sharing")

    # ---- 5 ---------------------------------------------------------------------------------
    def test_5_settings_reach_the_store_and_the_tool(self):
        # Already using nas when the program starts: LAN access changes go to the tool.
        self.box.set_tailnet(tailnet(exit_node="nGate1"))
        self.open_program()
        with self.step("client mode, connected"):
            self.choose_mode("Connect to my gateway")
            self.home_is(title="Connected", gateway="nas")
            self.driver.press("Settings")
            self.see("General", "Connection", "Account", "Diagnostic logs")
            self.shot("settings client")

        switches = [("Notifications", "notifications"), ("Show exit address", "checkPublicIp"),
                    ("Connect when Tavilon starts", "autoConnect"),
                    ("Reconnect automatically", "autoReconnect")]
        for label, key in switches:
            with self.step(f"switch {label}"):
                before = self.box.settings()[key]
                self.assertEqual(self.driver.switch_on(label), before)
                mark = self.mark()
                self.driver.toggle_switch(label)
                self.stored(**{key: not before})
                wait_for(f"{label} shown", lambda: self.driver.switch_on(label) == (not before))
                self.assertEqual(self.box.writes(mark), [])

        with self.step("switch Allow local network access"):
            self.stored(allowLan=True)
            for value in (False, True):
                mark = self.mark()
                self.driver.toggle_switch("Allow local network access")
                self.stored(allowLan=value)
                self.writes_are(mark, [["set", f"--exit-node-allow-lan-access={str(value).lower()}"]])
                self.assertEqual(self.driver.switch_on("Allow local network access"), value)

        with self.step("switch Open at login"):
            self.driver.toggle_switch("Open at login")
            wait_for("the autostart entry", lambda: os.path.exists(self.box.autostart_entry()))
            self.logged("Tavilon will open when you log in.")
            self.driver.toggle_switch("Open at login")
            wait_for("no autostart entry", lambda: not os.path.exists(self.box.autostart_entry()))

        with self.step("mode Host"):
            mark = self.mark()
            self.driver.press("Host")
            self.stored(mode="host", wantConnected=False)
            self.writes_are(mark, [["set", "--exit-node="]])
            self.logged("Disconnected from the gateway to switch to Host mode.", "info")
            self.logged("Mode set to Host.", "info")
            self.see("Keep this computer awake", "Recover automatically", "Run unattended")
            self.shot("settings host")

        with self.step("Run unattended: on and fixed, tailscaled being a system service"):
            self.see("Tailscale runs as a system service on Linux")
            self.assertTrue(self.driver.switch_on("Run unattended"))
            self.assertTrue(self.driver.execute(
                "const r = [...document.querySelectorAll('[data-scope=switch][data-part=root]')]"
                ".find(e => e.innerText.includes('Run unattended'));"
                "return r.hasAttribute('data-disabled');"))

        for label, key in [("Keep this computer awake", "keepAwake"),
                           ("Recover automatically", "autoReconnect")]:
            with self.step(f"switch {label}"):
                before = self.box.settings()[key]
                self.assertEqual(self.driver.switch_on(label), before)
                mark = self.mark()
                self.driver.toggle_switch(label)
                self.stored(**{key: not before})
                wait_for(f"{label} shown", lambda: self.driver.switch_on(label) == (not before))
                # Not sharing: nothing reaches the tool.
                self.assertEqual(self.box.writes(mark), [])
        self.shot("settings changed")

    # ---- 6 ---------------------------------------------------------------------------------
    def test_6_quit_from_the_tray_menu(self):
        self.box.set_tailnet(tailnet())
        self.open_program()
        with self.step("running"):
            registered = desktop_services()["tray"].items
            wait_for("the tray icon to register with the panel", lambda: registered)
            self.see("How will you use this computer?")
            self.tray_is("Not connected", "Choose a gateway…", True)
            self.shot("before quit")
        with self.step("Quit Tavilon"):
            click_tray_item(BIN, "Quit Tavilon")
            wait_for("the program to end", lambda: os.path.exists(self.exit_file), timeout=60)
            wait_for("its exit code", lambda: self._read(self.exit_file))
            self.assertEqual(self._read(self.exit_file), "0")
            events = self.box.events()
            self.assertEqual(events.count("Tavilon quit."), 1, events)
            self.assertEqual(events[-1], "Tavilon quit.")


if __name__ == "__main__":
    run_suite(__file__)
