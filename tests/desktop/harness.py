"""Runs the real program in a sandbox of its own: private XDG folders, the fake tailscale tool,
and WebKitWebDriver for driving the page. Run under xvfb-run and dbus-run-session."""

import base64
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

APP_ID = "io.tavilon.Tavilon"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, timeout=20.0, interval=0.1):
    """Polls probe() until it returns something truthy; fails naming what was awaited."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}; last seen: {last!r}")


class Sandbox:
    def __init__(self, binary, fake, xwin, artifacts):
        self.binary = binary
        self.fake = fake
        self.xwin = xwin
        self.artifacts = artifacts
        self.root = tempfile.mkdtemp(prefix="tavilon-desktop-")
        for sub in ("home", "data", "config", "runtime"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700)
        self.state_path = os.path.join(self.root, "tailnet.json")
        self.log_path = os.path.join(self.root, "tailnet.json.log")
        self.set_tailnet({"backend_state": "Running"})
        self.procs = []

    # ---- environment -------------------------------------------------------------------
    def env(self, tool=True):
        env = dict(os.environ)
        env.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "FAKE_TAILSCALE_STATE": self.state_path,
            "TAVILON_TAILSCALE": self.fake if tool else os.path.join(self.root, "no-tailscale"),
            "NO_AT_BRIDGE": "1",
        })
        if os.geteuid() == 0:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        return env

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- the fake tailnet --------------------------------------------------------------
    def set_tailnet(self, state):
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.state_path)

    def tailnet(self):
        with open(self.state_path) as f:
            return json.load(f)

    def update_tailnet(self, change):
        state = self.tailnet()
        change(state)
        self.set_tailnet(state)

    def tool_calls(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    # ---- the program -------------------------------------------------------------------
    def start(self, *args, tool=True):
        p = subprocess.Popen([self.binary, *args], env=self.env(tool),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def db_path(self):
        return os.path.join(self.root, "data", APP_ID, "tavilon.db")

    def events(self):
        if not os.path.exists(self.db_path()):
            return []
        con = sqlite3.connect(f"file:{self.db_path()}?mode=ro", uri=True, timeout=5)
        try:
            return [r[0] for r in con.execute("SELECT message FROM events ORDER BY id")]
        finally:
            con.close()

    def settings(self):
        con = sqlite3.connect(f"file:{self.db_path()}?mode=ro", uri=True, timeout=5)
        try:
            row = con.execute("SELECT value FROM settings WHERE key='app'").fetchone()
            return json.loads(row[0]) if row else None
        finally:
            con.close()

    def tray(self):
        path = os.path.join(self.root, "runtime", APP_ID, "tray-state.json")
        try:
            with open(path) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return None
        state["by_id"] = {i["id"]: i for i in state["items"]}
        return state

    def tray_text(self, item_id):
        t = self.tray()
        return t["by_id"][item_id]["text"] if t else None

    def window_state(self, proc):
        out = subprocess.run([self.xwin, "state", "Tavilon", str(proc.pid)],
                             capture_output=True, text=True)
        return out.stdout.strip()

    def close_window(self, proc):
        subprocess.run([self.xwin, "close", "Tavilon", str(proc.pid)], check=True)

    def wait_tray(self, what, status, toggle=None, enabled=None, timeout=20):
        """Waits until the tray shows `status` (and the toggle's text and state, when given),
        its title last of all."""
        def matches():
            t = self.tray()
            if not t or t["title"] != f"Tavilon · {status}":
                return False
            toggle_item = t["by_id"]["toggle"]
            if toggle is not None and toggle_item["text"] != toggle:
                return False
            if enabled is not None and toggle_item["enabled"] != enabled:
                return False
            return t["by_id"]["status"]["text"] == status and t
        return wait_for(f"tray: {what}", matches, timeout=timeout)

    def autostart_entry(self):
        return os.path.join(self.root, "config", "autostart", f"{APP_ID}.desktop")


class WebDriver:
    """Just enough of the WebDriver protocol to drive the program's own web view."""

    def __init__(self, sandbox, driver="WebKitWebDriver"):
        self.sandbox = sandbox
        self.port = free_port()
        self.proc = subprocess.Popen([driver, f"--port={self.port}"], env=sandbox.env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sandbox.procs.append(self.proc)
        wait_for("WebKitWebDriver", lambda: self._status_ok(), timeout=20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": sandbox.binary, "args": ["--automation"]}}}}
        reply = self._call("POST", "/session", caps, timeout=60)
        self.session = reply["sessionId"]
        self._call("POST", f"/session/{self.session}/timeouts", {"script": 30000})

    def _status_ok(self):
        try:
            return self._call("GET", "/status", timeout=2).get("ready", True)
        except (OSError, urllib.error.URLError, ValueError):
            return False

    def _call(self, method, path, body=None, timeout=40):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value", {})
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode()}") from None

    def execute(self, script, *args):
        return self._call("POST", f"/session/{self.session}/execute/sync",
                          {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge; returns ("ok", value) or ("err", text)."""
        # A returned promise is awaited by the driver.
        script = ("return window.__TAVILON__.invoke(arguments[0], arguments[1])"
                  ".then(v => ['ok', v === undefined ? null : v], e => ['err', String(e)]);")
        return tuple(self.execute(script, command, args or {}))

    def text(self):
        return self.execute("return document.body.innerText;")

    def click_text(self, text):
        """Clicks the first button or link whose visible text contains `text`."""
        script = ("const want = arguments[0];"
                  "const all = [...document.querySelectorAll('button, a, [role=button], "
                  "[role=tab], [role=option], [role=radio], [role=switch], label')];"
                  "const el = all.find(e => e.offsetParent !== null && "
                  "e.innerText && e.innerText.includes(want));"
                  "if (!el) return false; el.click(); return true;")
        ok = self.execute(script, text)
        if not ok:
            raise AssertionError(f"no clickable element with text {text!r} in:\n{self.text()}")

    def wait_text(self, text, timeout=20):
        return wait_for(f"page text {text!r}",
                        lambda: text in (self.text() or ""), timeout=timeout)

    def screenshot(self, name):
        png = self._call("GET", f"/session/{self.session}/screenshot")
        os.makedirs(self.sandbox.artifacts, exist_ok=True)
        path = os.path.join(self.sandbox.artifacts, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))
        return path

    def quit(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:  # the program may have ended already
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
