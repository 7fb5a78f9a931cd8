"""Runs the real program in a sandbox of its own: private XDG folders, the fake tailscale tool,
and WebKitWebDriver for driving the page. Run under xvfb-run and dbus-run-session."""

import contextlib
import fcntl
import json
import os
import shlex
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import ThreadingHTTPServer

APP_ID = "io.tavilon.Tavilon"
PRIVATE_NET = "TAVILON_PRIVATE_NET"
# Runs a command on a session bus of the tests' own, which starts no service installed here.
SESSION_BUS = ["sh", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                  "session_bus.sh")]


def enter_private_network(script):
    """Re-runs `script` inside a new network namespace with only loopback up, on a session bus
    of its own: the program looks up its public address and probes public hosts, and tests
    must not reach past this machine. Returns False when namespaces are not allowed here."""
    if os.environ.get(PRIVATE_NET) == "1":
        return True
    inner = ('ip link set lo up || exit 1; ' + shlex.join(SESSION_BUS) + ' "$0" "$@"; code=$?; '
             'rm -rf "$TAVILON_BUS_HOME"; exit $code')
    for prefix in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        try:
            ok = subprocess.run([*prefix, "true"], capture_output=True).returncode == 0
        except OSError:
            return False
        if ok:
            # A service a test starts on the bus (the keyring) keeps its files here.
            home = tempfile.mkdtemp(prefix="tavilon-desktop-bus-")
            env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                       XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                       XDG_CONFIG_HOME=os.path.join(home, ".config"), TAVILON_BUS_HOME=home,
                       **{PRIVATE_NET: "1"})
            os.execvpe(prefix[0], [*prefix, "sh", "-c", inner, sys.executable,
                                   os.path.abspath(script), *sys.argv[1:]], env)
    return False


def run_suite(script):
    """The entry of a desktop suite: its tests run inside a private network, or all skip
    where this machine allows none."""
    if not enter_private_network(script):
        print("no network namespace here: every test skips", file=sys.stderr)
    unittest.main(module="__main__", verbosity=2)


def in_private_network():
    return os.environ.get(PRIVATE_NET) == "1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_https(folder, handler):
    """Serves `handler` (a BaseHTTPRequestHandler) on 127.0.0.1 over TLS on a thread of its own,
    with a certificate for that address made in `folder`. Returns the server (`shutdown()` ends
    it), its address ("https://127.0.0.1:PORT") and the certificate's path, which the program
    is told to trust."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"https://127.0.0.1:{server.server_address[1]}", cert


def wait_for(what, probe, timeout=60.0, interval=0.1, clock=time.monotonic):
    """Polls probe() until it returns something truthy; fails naming what was awaited. Generous
    limits: sanitizer builds on a busy machine are slow, and a passing wait ends early anyway.
    A probe that fails (the page not loaded yet) counts as not yet. `clock` measures the wait."""
    deadline = clock() + timeout
    last = None
    while clock() < deadline:
        try:
            last = probe()
        except AssertionError as e:
            last = f"error: {e}"
            time.sleep(interval)
            continue
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}; last seen: {last!r}")


def _runqueue_wait(pid):
    """Seconds the process's main thread has spent ready to run but kept waiting for a CPU, as
    the kernel counts them (/proc/PID/schedstat); None where it keeps no such count."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, ValueError, IndexError):
        return None


def program_clock(pid):
    """A clock for waiting on what a program does by itself: the wall clock, less the time its
    main thread (which loads WebKit and makes the window) was ready to run but kept waiting for
    a CPU. A busy machine slows it as much as it slows the program; a program that is stuck or
    idle asks for no CPU, so for it the clock keeps the wall clock's pace and the wait ends.
    `now.kept()` is the time taken off so far."""
    start = _runqueue_wait(pid)
    kept = [0.0]

    def now():
        waited = _runqueue_wait(pid)
        if start is not None and waited is not None:
            kept[0] = waited - start
        return time.monotonic() - kept[0]
    now.kept = lambda: kept[0]
    return now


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
            # Never this machine's system bus (systemd, logind): a socket that is not there.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-system-bus"),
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
    @contextlib.contextmanager
    def _tailnet_locked(self, kind=fcntl.LOCK_EX):
        """The lock the fake tool takes around its own read-modify-write of the state."""
        with open(self.state_path + ".lock", "a") as lock:
            fcntl.flock(lock, kind)
            yield

    def _read_tailnet(self):
        try:
            with open(self.state_path) as f:
                text = f.read()
        except FileNotFoundError:
            return {}
        return json.loads(text) if text.strip() else {}

    def _write_tailnet(self, state):
        # A fresh file renamed over the state, as the fake writes: readers see whole versions.
        fd, tmp = tempfile.mkstemp(dir=self.root, prefix="tailnet.json.")
        try:
            with os.fdopen(fd, "w") as f:
                json.dump(state, f)
            os.replace(tmp, self.state_path)
        except BaseException:
            os.unlink(tmp)
            raise

    def set_tailnet(self, state):
        with self._tailnet_locked():
            self._write_tailnet(state)

    def tailnet(self):
        with self._tailnet_locked(fcntl.LOCK_SH):
            return self._read_tailnet()

    def update_tailnet(self, change):
        """change(state) on the state as it is now; no call of the fake in between is lost."""
        with self._tailnet_locked():
            state = self._read_tailnet()
            change(state)
            self._write_tailnet(state)

    def tool_calls(self):
        # The fake appends each line under the lock: read under it, lines are whole.
        with self._tailnet_locked(fcntl.LOCK_SH):
            if not os.path.exists(self.log_path):
                return []
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]

    def start(self, *args, tool=True, env=None, pass_fds=()):
        """Starts the program; `env` adds to the sandbox's environment, `pass_fds` are
        descriptors of ours it is started holding."""
        p = subprocess.Popen([self.binary, *args], env={**self.env(tool), **(env or {})},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds)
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

    def tray_path(self):
        return os.path.join(self.root, "runtime", APP_ID, "tray-state.json")

    def tray(self):
        try:
            with open(self.tray_path()) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return None
        state["by_id"] = {i["id"]: i for i in state["items"]}
        return state

    def tray_text(self, item_id):
        t = self.tray()
        return t["by_id"][item_id]["text"] if t else None

    def window_state(self, proc):
        return self.window_state_of(proc.pid)

    def window_state_of(self, pid):
        out = subprocess.run([self.xwin, "state", "Tavilon", str(pid)],
                             capture_output=True, text=True)
        return out.stdout.strip()

    def wait_mapped(self, proc, what="the window to be mapped"):
        """Waits for the program to map its window: one minute of the program's own time,
        however long a busy machine makes it wait for a CPU, and not past its end."""
        def mapped():
            if proc.poll() is not None:
                raise RuntimeError(f"the program ended (exit code {proc.returncode}) before "
                                   f"{what}")
            return self.window_state(proc) == "mapped"
        clock = program_clock(proc.pid)
        try:
            return wait_for(what, mapped, clock=clock)
        except AssertionError as e:
            raise AssertionError(f"{e} (besides {clock.kept():.1f} s the program was kept "
                                 "waiting for a CPU)") from None

    def close_window(self, proc):
        subprocess.run([self.xwin, "close", "Tavilon", str(proc.pid)], check=True)

    def wait_tray(self, what, status, toggle=None, enabled=None, timeout=60):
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


# How long one WebDriver request may take. The driver answers once the page has run the
# command, and with sanitizer builds on a busy machine that can take minutes; a fixed short
# limit failed tests that were only slow. This only guards against a driver that never
# answers: what a test waits for, it waits for with wait_for.
REQUEST_LIMIT = 240
# How long a script that returns a promise (a command through the bridge) may run; below the
# request limit, so the driver's own error names the script.
SCRIPT_LIMIT_MS = 180_000


class WebDriver:
    """Just enough of the WebDriver protocol to drive the program's own web view."""

    def __init__(self, sandbox, driver="WebKitWebDriver", tool=True, args=()):
        self.sandbox = sandbox
        self.port = free_port()
        self.proc = subprocess.Popen([driver, f"--port={self.port}"], env=sandbox.env(tool),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sandbox.procs.append(self.proc)
        wait_for("WebKitWebDriver", lambda: self._status_ok(), timeout=20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": sandbox.binary, "args": ["--automation", *args]}}}}
        reply = self._call("POST", "/session", caps)
        self.session = reply["sessionId"]
        self._call("POST", f"/session/{self.session}/timeouts", {"script": SCRIPT_LIMIT_MS})

    def _status_ok(self):
        try:
            return self._call("GET", "/status", timeout=2).get("ready", True)
        except (OSError, urllib.error.URLError, ValueError):
            return False

    def _call(self, method, path, body=None, timeout=REQUEST_LIMIT):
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
        """Saves the window as the desktop shows it, once the page has drawn its next frame.
        (WebDriver's own screenshot never answers when WebKit draws without the GPU.)"""
        self.execute("return new Promise(r => requestAnimationFrame(() => "
                     "requestAnimationFrame(() => r(true))));")
        os.makedirs(self.sandbox.artifacts, exist_ok=True)
        path = os.path.join(self.sandbox.artifacts, f"{name}.png")
        wait_for("a picture of the window", lambda: subprocess.run(
            [self.sandbox.xwin, "shot", "Tavilon", "0", path]).returncode == 0, timeout=10)
        return path

    def quit(self):
        started = children(self.proc.pid)
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:  # the program may have ended already
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        # A session that could not be ended (a busy machine, a page whose web process ended)
        # leaves its program running, with its tray item on the suite's bus for the next test.
        for pid, (_, start) in started.items():
            if process_start(pid) == start and is_running(pid):
                os.kill(pid, signal.SIGKILL)
                wait_for("the driver's program to end", lambda: not is_running(pid))


# ---- additions for the main-road suite ----------------------------------------------------
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Finds the visible control a user would press for `text`: exact text first, then the
# smallest element that contains it.
_FIND_CONTROL = """
const want = arguments[0];
const sel = 'button, a, [role=button], [role=tab], [role=option], [role=radio], label';
const seen = [...document.querySelectorAll(sel)].filter(e => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && !e.closest('[hidden]') && e.innerText;
});
const norm = e => e.innerText.replace(/\\s+/g, ' ').trim();
const exact = seen.filter(e => norm(e) === want);
if (exact.length) return exact[0];
const part = seen.filter(e => norm(e).includes(want));
part.sort((a, b) => norm(a).length - norm(b).length);
return part.length ? part[0] : null;
"""

_FIND_SWITCH = """
const want = arguments[0];
for (const root of document.querySelectorAll('[data-scope=switch][data-part=root]')) {
  const label = root.querySelector('[data-part=label]');
  if (label && label.innerText.trim() === want) return root;
}
return null;
"""


def _find_control(driver, text):
    return driver.execute(_FIND_CONTROL, text)


def _press(driver, text, timeout=30):
    """Presses the control showing `text`, once it is there."""
    try:
        el = wait_for(f"a control {text!r}", lambda: driver.find_control(text), timeout=timeout)
    except AssertionError:
        raise AssertionError(f"nothing to press with text {text!r} in:\n{driver.text()}") from None
    driver.click_element(el)


def _click_element(driver, el, timeout=5):
    """A real pointer click (pointer and mouse events) through the driver; waits out a control
    that is still opening or moving."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            driver._call("POST", f"/session/{driver.session}/element/{el[ELEMENT]}/click", {})
            return
        except AssertionError as e:
            if "not interactable" not in str(e) or time.monotonic() > deadline:
                raise
            driver.execute("arguments[0].scrollIntoView({block: 'center'});", el)
            time.sleep(0.2)


def _switch_on(driver, label):
    """Whether the switch labelled `label` shows on; None when there is no such switch."""
    root = driver.execute(_FIND_SWITCH, label)
    if not root:
        return None
    return driver.execute("return arguments[0].getAttribute('data-state') === 'checked';", root)


def _toggle_switch(driver, label, timeout=30):
    try:
        root = wait_for(f"switch {label!r}", lambda: driver.execute(_FIND_SWITCH, label),
                        timeout=timeout)
    except AssertionError:
        raise AssertionError(f"no switch labelled {label!r} in:\n{driver.text()}") from None
    control = driver.execute("return arguments[0].querySelector('[data-part=control]');", root)
    state = "return arguments[0].getAttribute('data-state');"
    before = driver.execute(state, root)
    driver.click_element(control)
    # On a loaded machine a click can land while the page is still settling and be lost;
    # the switch shows at once whether it took, so one more click is safe.
    try:
        wait_for(f"switch {label!r} to flip", lambda: driver.execute(state, root) != before,
                 timeout=10)
    except AssertionError:
        driver.click_element(control)


# The page's text as laid out, but as written: innerText would apply text-transform.
_VISIBLE_TEXT = """
const style = document.createElement('style');
style.textContent = '* { text-transform: none !important; }';
document.head.appendChild(style);
try { return document.body.innerText; } finally { style.remove(); }
"""


def _visible_text(driver):
    return driver.execute(_VISIBLE_TEXT)


WebDriver.visible_text = _visible_text

# What Home shows: the hero, the path to the gateway, the metrics and the main button.
_HOME = """
const q = s => document.querySelector(s);
const t = e => e ? e.textContent.trim() : null;
const metrics = {};
for (const m of document.querySelectorAll('.metric')) {
  const v = m.querySelector('.metric-value');
  const value = v ? [...v.childNodes].filter(n => n.nodeType === 3).map(n => n.data).join('').trim()
                  : null;
  metrics[t(m.querySelector('.metric-label'))] =
      [value, t(m.querySelector('.metric-unit')), t(m.querySelector('.metric-sub'))];
}
const title = q('.hero-title');
return {title: t(title), look: title ? title.getAttribute('data-look') : null,
        sentence: t(q('.hero-sentence')), gateway: t(q('.path-end.to .path-name')),
        action: t(q('.action-bar .btn')), metrics: metrics};
"""


def _home(driver):
    return driver.execute(_HOME)


WebDriver.home = _home
WebDriver.find_control = _find_control
WebDriver.press = _press
WebDriver.click_element = _click_element
WebDriver.switch_on = _switch_on
WebDriver.toggle_switch = _toggle_switch


def _install_tool(sandbox):
    """Makes the tool appear where the program was told to look for it (see env(tool=False))."""
    os.symlink(sandbox.fake, os.path.join(sandbox.root, "no-tailscale"))


def _writes(sandbox, since=0):
    """The calls after the first `since` that change the tool's state, in order."""
    return [c for c in sandbox.tool_calls()[since:]
            if c and c[0] in ("set", "up", "login", "logout")]


def _sessions(sandbox):
    con = sqlite3.connect(f"file:{sandbox.db_path()}?mode=ro", uri=True, timeout=5)
    try:
        rows = con.execute("SELECT kind, target, started, ended FROM sessions ORDER BY id")
        return [dict(zip(("kind", "target", "started", "ended"), r)) for r in rows]
    finally:
        con.close()


def _log(sandbox):
    """The activity log as (level, message) pairs, oldest first."""
    if not os.path.exists(sandbox.db_path()):
        return []
    con = sqlite3.connect(f"file:{sandbox.db_path()}?mode=ro", uri=True, timeout=5)
    try:
        return list(con.execute("SELECT level, message FROM events ORDER BY id"))
    finally:
        con.close()


Sandbox.install_tool = _install_tool
Sandbox.writes = _writes
Sandbox.sessions = _sessions
Sandbox.log = _log


def uri_handler_present(env):
    """Whether GIO would hand an https address to some program (a browser) in `env`."""
    probe = ("import ctypes\n"
             "g = ctypes.CDLL('libgio-2.0.so.0')\n"
             "g.g_app_info_get_default_for_uri_scheme.restype = ctypes.c_void_p\n"
             "g.g_app_info_get_all_for_type.restype = ctypes.c_void_p\n"
             "print(bool(g.g_app_info_get_default_for_uri_scheme(b'https')) or "
             "bool(g.g_app_info_get_all_for_type(b'x-scheme-handler/https')))\n")
    try:
        out = subprocess.run(["python3", "-c", probe], env=env, capture_output=True,
                             text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return True
    return out.stdout.strip() != "False"


class BusService:
    """A service on the session bus under the well-known name NAME; subclasses answer its
    method calls in handle(). Speaks just enough of the D-Bus wire protocol."""

    NAME = None

    def __init__(self, address=None):
        import struct
        self._struct = struct
        self.serial = 0
        # Replies go out from the serving thread, signals from the test's: one message at a time.
        self._sending = threading.Lock()
        self.sock = self._connect(address or os.environ["DBUS_SESSION_BUS_ADDRESS"])
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "Hello")
        body = self._Writer(struct)
        body.string(self.NAME)
        body.u32(4)  # do not queue
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "RequestName", "su", bytes(body.b))
        self.owned = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()
        if not self.owned.wait(10):
            raise AssertionError(f"could not take the name {self.NAME}")

    class _Writer:
        def __init__(self, struct):
            self.struct = struct
            self.b = bytearray()

        def pad(self, n):
            while len(self.b) % n:
                self.b.append(0)

        def u32(self, v):
            self.pad(4)
            self.b += self.struct.pack("<I", v)

        def string(self, text):
            data = text.encode()
            self.u32(len(data))
            self.b += data + b"\0"

        def signature(self, text):
            self.b.append(len(text))
            self.b += text.encode() + b"\0"

    @staticmethod
    def _connect(address):
        for part in address.split(";"):
            if not part.startswith("unix:"):
                continue
            keys = dict(kv.split("=", 1) for kv in part[5:].split(",") if "=" in kv)
            target = keys.get("path") or ("\0" + keys["abstract"] if "abstract" in keys else None)
            if not target:
                continue
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(target)
            sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
            reply = b""
            while not reply.endswith(b"\r\n"):
                reply += sock.recv(1)
            if not reply.startswith(b"OK"):
                raise AssertionError(f"session bus refused us: {reply!r}")
            sock.sendall(b"BEGIN\r\n")
            return sock
        raise AssertionError(f"no unix session bus address in {address!r}")

    def _send(self, mtype, fields, sig="", body=b"", flags=0):
        with self._sending:
            self._send_locked(mtype, fields, sig, body, flags)

    def _send_locked(self, mtype, fields, sig, body, flags):
        self.serial += 1
        w = self._Writer(self._struct)
        w.b += b"l" + bytes([mtype, flags, 1])
        w.u32(len(body))
        w.u32(self.serial)
        w.u32(0)
        at = len(w.b) - 4
        start = len(w.b)  # 16, already 8-aligned
        if sig:
            fields = fields + [(8, "g", sig)]
        for code, kind, value in fields:
            w.pad(8)
            w.b.append(code)
            w.signature(kind)
            if kind in "os":
                w.string(value)
            elif kind == "u":
                w.u32(value)
            else:
                w.signature(value)
        self._struct.pack_into("<I", w.b, at, len(w.b) - start)
        w.pad(8)
        self.sock.sendall(bytes(w.b) + body)

    def _call(self, dest, path, iface, member, sig="", body=b""):
        self._send(1, [(1, "o", path), (2, "s", iface), (3, "s", member), (6, "s", dest)],
                   sig, body)

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read_message(self):
        unpack = self._struct.unpack_from
        fixed = self._recv_exact(16)
        mtype, flags = fixed[1], fixed[2]
        body_len, serial, fields_len = unpack("<III", fixed, 4)
        header_len = 16 + fields_len + (-(16 + fields_len) % 8)
        rest = self._recv_exact(header_len - 16 + body_len)
        raw = fixed + rest
        fields, i = {}, 16
        while i < 16 + fields_len:
            i += -i % 8
            code = raw[i]
            n = raw[i + 1]
            kind = raw[i + 2:i + 2 + n].decode()
            i += 3 + n
            if kind in "os":
                i += -i % 4
                size = unpack("<I", raw, i)[0]
                fields[code] = raw[i + 4:i + 4 + size].decode()
                i += 5 + size
            elif kind == "u":
                i += -i % 4
                fields[code] = unpack("<I", raw, i)[0]
                i += 4
            else:
                size = raw[i]
                fields[code] = raw[i + 1:i + 1 + size].decode()
                i += 2 + size
        return mtype, flags, serial, fields, raw[header_len:]

    def _strings(self, body, kinds):
        out, i = [], 0
        for kind in kinds:
            i += -i % 4
            value = self._struct.unpack_from("<I", body, i)[0]
            if kind == "s":
                out.append(body[i + 4:i + 4 + value].decode())
                i += 5 + value
            else:
                out.append(value)
                i += 4
        return out

    def _reply(self, serial, sender, sig="", body=b""):
        self._send(2, [(5, "u", serial), (6, "s", sender)], sig, body)

    def _serve(self):
        try:
            while True:
                mtype, flags, serial, fields, body = self._read_message()
                if (mtype == 4 and fields.get(3) == "NameAcquired"
                        and self._strings(body, "s") == [self.NAME]):
                    self.owned.set()
                if mtype != 1:
                    continue
                member, sender = fields.get(3), fields.get(7)
                w = self._Writer(self._struct)
                sig = self.handle(fields.get(2), member, body, w)
                if flags & 1:
                    continue
                if sig is None:
                    w = self._Writer(self._struct)
                    w.string(f"no method {member}")
                    self._send(3, [(4, "s", "org.freedesktop.DBus.Error.UnknownMethod"),
                                   (5, "u", serial), (6, "s", sender)], "s", bytes(w.b))
                else:
                    self._reply(serial, sender, sig, bytes(w.b))
        except (EOFError, OSError):
            return

    def handle(self, interface, member, body, w):
        """Writes the reply's body into `w` and returns its signature; None: no such method."""
        return None

    def emit(self, path, interface, member, sig="", body=b""):
        """Sends a signal from this service to whoever listens."""
        self._send(4, [(1, "o", path), (2, "s", interface), (3, "s", member)], sig, body)

    def close(self):
        """Leaves the bus: the name goes, as when the service's process ends."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _string_array(self, w, items):
        w.u32(0)
        at = len(w.b)
        for item in items:
            w.string(item)
        self._struct.pack_into("<I", w.b, at - 4, len(w.b) - at)


class NotificationServer(BusService):
    """Records the desktop notifications it is asked to show, as (title, body), and their
    buttons in `actions` (by the notification's id, which is its place in `shown` plus one);
    `closed` the ids a client took back."""

    NAME = "org.freedesktop.Notifications"

    def __init__(self, address=None):
        self.shown = []
        self.actions = {}
        self.closed = []
        super().__init__(address)

    def _actions_of(self, body):
        """The `as` of actions that follows Notify's five leading arguments."""
        unpack = self._struct.unpack_from
        i = 0
        for kind in "susss":
            i += -i % 4
            size = unpack("<I", body, i)[0]
            i += 4 if kind == "u" else 5 + size
        i += -i % 4
        end = i + 4 + unpack("<I", body, i)[0]
        i += 4
        out = []
        while i < end:
            i += -i % 4
            size = unpack("<I", body, i)[0]
            out.append(body[i + 4:i + 4 + size].decode())
            i += 5 + size
        return out

    def handle(self, interface, member, body, w):
        if member == "Notify":
            _, _, _, title, text = self._strings(body, "susss")
            self.actions[len(self.shown) + 1] = self._actions_of(body)
            self.shown.append((title, text))
            w.u32(len(self.shown))
            return "u"
        if member == "GetServerInformation":
            for text in ("tests", "Tavilon tests", "1", "1.2"):
                w.string(text)
            return "ssss"
        if member == "GetCapabilities":
            self._string_array(w, ["body"])
            return "as"
        if member == "CloseNotification":
            self.closed.append(self._strings(body, "u")[0])
            return ""
        return None

    def invoke(self, note_id, key):
        """A person clicks the button `key` of notification `note_id` ("default": the
        notification itself)."""
        w = self._Writer(self._struct)
        w.u32(note_id)
        w.string(key)
        self.emit("/org/freedesktop/Notifications", self.NAME, "ActionInvoked", "us", bytes(w.b))


class StatusNotifierWatcher(BusService):
    """The tray host's side of the StatusNotifier protocol, as a desktop panel provides it:
    with it the program's tray registers as it would on a real desktop instead of falling back
    to an old-style icon."""

    NAME = "org.kde.StatusNotifierWatcher"

    def __init__(self, address=None, host=True):
        self.items = []
        self.host = host
        super().__init__(address)

    def set_host(self, host):
        """A tray host registers with the watcher, or goes, as a panel starts or ends."""
        self.host = host
        self.emit("/StatusNotifierWatcher", self.NAME,
                  "StatusNotifierHostRegistered" if host else "StatusNotifierHostUnregistered")

    def _property(self, w, name):
        if name == "IsStatusNotifierHostRegistered":
            w.signature("b")
            w.u32(1 if self.host else 0)
        elif name == "ProtocolVersion":
            w.signature("i")
            w.u32(0)
        elif name == "RegisteredStatusNotifierItems":
            w.signature("as")
            self._string_array(w, self.items)
        else:
            return False
        return True

    def handle(self, interface, member, body, w):
        if member == "RegisterStatusNotifierItem":
            self.items.append(self._strings(body, "s")[0])
            return ""
        if member == "RegisterStatusNotifierHost":
            return ""
        if member == "Get":
            return "v" if self._property(w, self._strings(body, "ss")[1]) else None
        if member == "GetAll":
            w.u32(0)
            at = len(w.b)
            w.pad(8)
            start = len(w.b)
            for name in ("IsStatusNotifierHostRegistered", "ProtocolVersion",
                         "RegisteredStatusNotifierItems"):
                w.pad(8)
                w.string(name)
                self._property(w, name)
            self._struct.pack_into("<I", w.b, at - 4, len(w.b) - start)
            return "a{sv}"
        return None


def _bus(*args):
    out = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                         timeout=10)
    if out.returncode != 0:
        raise AssertionError(f"gdbus {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout


def tray_owner(binary, pid=None):
    """The session bus name of the program `binary` (process `pid`, where given): the connection
    its tray item is on."""
    import re
    real = os.path.realpath(binary)
    names = re.findall(r"'(:[0-9.]+)'", _bus("--dest", "org.freedesktop.DBus", "--object-path",
                                             "/org/freedesktop/DBus", "--method",
                                             "org.freedesktop.DBus.ListNames"))
    for name in names:
        try:
            owner = int(re.search(r"uint32 (\d+)", _bus(
                "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)).group(1))
            if os.path.realpath(f"/proc/{owner}/exe") == real and pid in (None, owner):
                return name
        except (AssertionError, AttributeError, OSError):
            continue
    raise AssertionError("the program's tray menu is not on the session bus")


def tray_layout(binary, item_id="tavilon", pid=None):
    """The tray menu as GetLayout prints it, and the bus name and path of the menu."""
    name = tray_owner(binary, pid)
    path = f"/org/ayatana/NotificationItem/{item_id}/Menu"
    return _bus("--dest", name, "--object-path", path, "--method",
                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"), name, path


def click_tray_item(binary, label, item_id="tavilon", pid=None):
    """Clicks the tray menu item with `label` as a StatusNotifier host would: through the menu
    the program exports on the session bus."""
    import re
    layout, name, path = tray_layout(binary, item_id, pid)
    found = re.search(r"\((\d+), \{[^{}]*'label': <'" + re.escape(label) + "'>", layout)
    if not found:
        raise AssertionError(f"no tray item {label!r} in {layout}")
    _bus("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.Event",
         "--", found.group(1), "clicked", "<int32 0>", "0")


def tray_icon_sizes(binary, item_id="tavilon", pid=None):
    """The sizes at which the program's tray item offers its icon, as (width, height)."""
    import re
    pixmaps = _bus("--dest", tray_owner(binary, pid), "--object-path",
                   f"/org/ayatana/NotificationItem/{item_id}", "--method",
                   "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                   "IconPixmap")
    return [(int(w), int(h)) for w, h in re.findall(r"\((\d+), (\d+), \[", pixmaps)]


def web_helpers(pid):
    """The web view's helper processes (WebKitWebProcess, WebKitNetworkProcess) among the
    descendants of `pid`, by name."""
    return sorted(web_helper_pids(pid).values())


def _pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def _stat(pid):
    """Process `pid`'s name and the fields of its stat that follow the name (parent at 1,
    start at 19); None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The name may hold spaces and parentheses; the fields after it do not.
    return stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()


def web_helper_pids(pid):
    """The web view's helper processes among the descendants of `pid`: {their pid: name}."""
    parent = {}
    for entry in _pids():
        if (stat := _stat(entry)) is not None:
            parent[entry] = (int(stat[1][1]), stat[0])
    found = {}
    for child, (ppid, name) in parent.items():
        seen = set()
        while ppid not in (0, 1, pid) and ppid in parent and ppid not in seen:
            seen.add(ppid)
            ppid = parent[ppid][0]
        if ppid == pid and name.startswith("WebKit"):
            try:  # the name above is cut at 15 characters
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    name = os.path.basename(f.read().split(b"\0")[0].decode()) or name
            except OSError:
                pass
            found[child] = name
    return found


def process_start(pid):
    """When process `pid` started (clock ticks after boot), a zombie too; None when there is
    no such process. A pid and its start name one process: the pid alone may be used again."""
    stat = _stat(pid)
    return None if stat is None else int(stat[1][19])


def is_running(pid):
    """Whether process `pid` runs: neither gone nor ended and waiting to be reaped."""
    stat = _stat(pid)
    return stat is not None and stat[1][0] not in ("Z", "X")


def children(pid):
    """The processes whose parent is `pid`: {their pid: (their program, their start)}."""
    found = {}
    for entry in _pids():
        stat = _stat(entry)
        if stat is None or int(stat[1][1]) != pid:
            continue
        try:
            program = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        found[entry] = (program, int(stat[1][19]))
    return found


def open_files(pid):
    """What the descriptors of process `pid` name: paths, "pipe:[inode]" and the like."""
    names = set()
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            names.add(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return names


def maps_library(pid, name):
    """Whether a library whose file name starts with `name` is loaded into process `pid`."""
    with open(f"/proc/{pid}/maps") as f:
        return any(os.path.basename(line.split()[-1]).startswith(name)
                   for line in f if "/" in line)
