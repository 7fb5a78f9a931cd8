"""Memory benchmark: what one large answer of the tool costs the whole program. The test build
started on the fake tool, hidden as at login or with its window; one of its tool's answers is
replaced by one of the shapes below, then the fake answers again. Read from /proc/PID/status:
VmRSS at rest before, VmHWM (the peak) and VmRSS after, of the program and, with the window, of
its web process. How to run it and read it: bench/README.md.

Run under a virtual desktop:
  xvfb-run -a python3 bench/answer_memory.py BUILD_DIR [--window hidden|shown] [--rows TEXT]
It enters a network namespace and a session bus of its own. Goal: a peak of the program at most
about 100 MB above rest for every shape, and VmRSS after within a megabyte of rest."""

import argparse
import json
import os
import signal
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "desktop"))
from harness import (Sandbox, WebDriver, children, click_tray_item,  # noqa: E402
                     enter_private_network, program_clock, wait_for, web_helper_pids)

CAP = 48 << 20  # the tool's cap (kToolOutputCap)
# Served for this many status runs, then the fake answers again.
SERVED = 2
# A tailnet of the most peers a status may list (kMostPeers).
MOST_PEERS = 20_000


class Shape:
    """One answer: `command` is the tool's first argument it answers; `when` is how the program
    comes to ask: "passes" (the monitor's passes ask for the status, and for a ping of the
    gateway in use every 15 s), "start" (the policy list, read at the program's start: served
    from before it), "diagnostics" (the network check, read by a diagnostics run, which the
    window shows), "page" (the status, served until the page, reloaded, has read it in the
    reply to its own request), "first show" (the status, served from a hidden start until the
    window, first shown through the tray, has loaded the page and the page has read it)."""

    def __init__(self, name, command, serve, when="passes", served=SERVED):
        self.name, self.command, self.serve, self.when = name, command, serve, when
        self.served = served  # runs served, of a shape served on the passes


def keyed(head, member, tail, count=None):
    """`head`, then members member(i) joined by commas up to the cap (or `count` of them), then
    `tail`."""
    parts, size, i = [], len(head) + len(tail), 0
    while count is None or i < count:
        part = member(i)
        if count is None and size + len(part) + 1 > CAP:
            break
        parts.append(part)
        size += len(part) + 1
        i += 1
    return head + b",".join(parts) + tail


def ordinary(i):
    """A gateway as the tool lists one."""
    return (b'"nodekey:%064d":{"ID":"n%016dCNTRL","HostName":"gateway-%d",'
            b'"DNSName":"gateway-%d.tail1a2b3c.ts.net.","OS":"linux",'
            b'"TailscaleIPs":["100.64.%d.%d","fd7a:115c:a1e0::%x"],'
            b'"AllowedIPs":["0.0.0.0/0","::/0"],"LastSeen":"2025-01-02T03:04:05.123456789Z",'
            b'"KeyExpiry":"2025-07-01T00:00:00Z","Online":true,"ExitNodeOption":true}' % (
                i, i, i, i, i // 256, i % 256, i))


def at_limits(i):
    """A gateway whose every text the page shows is at its reader's limit."""
    return (b'"nodekey:%064d":{"ID":"%s","HostName":"%s","DNSName":"%s.","OS":"%s",'
            b'"TailscaleIPs":["%s"],"AllowedIPs":["0.0.0.0/0","::/0"],"LastSeen":"%s",'
            b'"KeyExpiry":"%s","Online":true,"ExitNodeOption":true,'
            b'"Location":{"Country":"%s","City":"%s"}}' % (
                i, b"%064d" % i, b"%064d" % i, b"d" * 246 + b"%07d" % i, b"o" * 32,
                b"%064d" % i, b"t" * 64, b"t" * 64, b"c" * 64, b"y" * 64))


def at_every_limit():
    """A status that reaches every count its reader keeps at once and is still read: the most
    peers and users, the most list texts (addresses, routes, tags and capabilities, 25 a peer
    with the health messages), the most health messages, every shown text of a node at its
    most, addresses and routes of 51 bytes (46 MB)."""
    def texts(i, kind, count):
        return b",".join(b'"%s"' % (b"%s-%d-%d-" % (kind, i, n)).ljust(51, b"0")
                         for n in range(count))

    def peer(i):
        return (b'"nodekey:%064d":{"ID":"%064d","HostName":"%064d","DNSName":"%s.","OS":"%s",'
                b'"UserID":%d,"TailscaleIPs":[%s],"AllowedIPs":["0.0.0.0/0","::/0",%s],'
                b'"Tags":[%s],"Capabilities":[%s],"LastSeen":"%s","KeyExpiry":"%s",'
                b'"Online":true,"ExitNodeOption":true,"Location":{"Country":"%s","City":"%s"}}'
                % (i, i, i, b"d" * 246 + b"%07d" % i, b"o" * 32, i, texts(i, b"ip", 2),
                   texts(i, b"route", 15), texts(i, b"tag", 2 if i < 100 else 3),
                   texts(i, b"cap", 3), b"t" * 64, b"t" * 64, b"c" * 64, b"y" * 64))
    health = keyed(b'{"Health":[', lambda i: b'"%07d%s"' % (i, b"h" * 393), b"]", 100)
    peers = keyed(b',"Peer":{', peer, b"}", MOST_PEERS)
    users = keyed(b',"User":{', lambda i: b'"%d":{"ID":%d,"LoginName":"user%d@example.com",'
                  b'"DisplayName":"User %d"}' % (i, i, i, i), b"}}", MOST_PEERS)
    return health + peers + users


def large_status(peers):
    """A status as the tool prints it for a tailnet of `peers` peers (about 1.4 KB a peer, as
    the real tool's), valid and within every limit the readers set."""
    def node(i, key):
        v4, v6 = f"100.{64 + i // 65536}.{i // 256 % 256}.{i % 256}", f"fd7a:115c:a1e0::{i:x}"
        stamp = "2024-05-01T12:34:56.789012345Z"
        return {
            "ID": f"n{i:010d}CNTRL", "PublicKey": key, "HostName": f"host-{i}",
            "DNSName": f"host-{i}.example-tailnet.ts.net.", "OS": ("linux", "windows")[i % 2],
            "UserID": 1000 + i % 50, "TailscaleIPs": [v4, v6],
            "AllowedIPs": [f"{v4}/32", f"{v6}/128"],
            "Addrs": [f"198.51.100.{i % 250}:41641", f"[2001:db8::{i:x}]:41641"], "CurAddr": "",
            "Relay": "fra", "RxBytes": i * 1000, "TxBytes": i * 2000, "Created": stamp,
            "LastWrite": stamp, "LastSeen": stamp, "LastHandshake": stamp, "Online": i % 3 != 0,
            "ExitNode": False, "ExitNodeOption": i % 7 == 0, "Active": False,
            "PeerAPIURL": [f"http://{v4}:45678", f"http://[{v6}]:45678"],
            "Capabilities": ["https://tailscale.com/cap/file-sharing"],
            "CapMap": {"https://tailscale.com/cap/file-sharing": None},
            "InNetworkMap": True, "InMagicSock": True, "InEngine": True,
            "KeyExpiry": "2025-05-01T12:34:56Z"}
    status = {
        "Version": "1.70.0-tabcdef-gabcdef", "TUN": True, "BackendState": "Running",
        "HaveNodeKey": True, "AuthURL": "", "TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0::1"],
        "Self": node(0, "nodekey:" + "0" * 64), "Health": [],
        "MagicDNSSuffix": "example-tailnet.ts.net",
        "CurrentTailnet": {"Name": "example.com", "MagicDNSSuffix": "example-tailnet.ts.net",
                           "MagicDNSEnabled": True},
        "Peer": {f"nodekey:{i:064x}": node(i, f"nodekey:{i:064x}") for i in range(1, peers + 1)},
        "User": {str(1000 + u): {"ID": 1000 + u, "LoginName": f"user{u}@example.com",
                                 "DisplayName": f"User {u}"} for u in range(50)}}
    return json.dumps(status, indent=2).encode()


def write_shapes(folder):
    """The answers, as files, and how each is served."""
    shapes = []

    def write(name, command, data, when="passes", served=SERVED):
        path = os.path.join(folder, f"{len(shapes)}.json")
        with open(path, "wb") as f:
            f.write(data)
        shapes.append(Shape(name, command, f'cat "{path}"', when, served))

    write("text at the cap, not JSON", "status", b"x" * (CAP - 1))
    write("empty peers to the cap", "status",
          keyed(b'{"Peer":{', lambda i: b'"k%07d":{}' % i, b"}}"))
    write("one text to the cap", "status", b'{"Version":"\\n' + b"v" * (CAP - 20) + b'"}')
    shapes.append(Shape("a flood", "status", "exec yes"))
    write("690 gateways, 64,000-byte names", "status", keyed(
        b'{"Peer":{', lambda i: b'"k%04d":{"ID":"n%04d","HostName":"%05d%s","Online":true,'
        b'"ExitNodeOption":true}' % (i, i, i, b"h" * 63_995), b"}}", 690))
    write("20,000 gateways", "status", keyed(b'{"Peer":{', ordinary, b"}}", MOST_PEERS))
    # What a large tailnet took goes back once it shrinks, though no large run follows.
    write("20,000 peers, 1.4 KB each", "status", large_status(MOST_PEERS))
    write("20,000 gateways, texts at limits", "status",
          keyed(b'{"Peer":{', at_limits, b"}}", MOST_PEERS))
    write("a status at every limit of its reader", "status", at_every_limit())
    write("400-byte health messages to the cap", "status",
          keyed(b'{"Health":[', lambda i: b'"%07d%s"' % (i, b"h" * 393), b"]}"))
    write("empty policies to the cap", "syspolicy",
          keyed(b'{"Settings":{', lambda i: b'"k%07d":{}' % i, b"}}"), "start")
    write("one policy value to the cap", "syspolicy",
          b'{"Settings":{"ManagedByCaption":{"Value":"' + b"v" * (CAP - 60) + b'"}}}', "start")
    write("relay regions to the cap", "netcheck",
          keyed(b'{"UDP":true,"RegionLatency":{', lambda i: b'"%d":1' % (i + 1000), b"}}"),
          "diagnostics")
    write("a ping of empty lines to the cap", "ping", b"\n" * (CAP - 1), served=1)
    gateways = keyed(b'{"Peer":{', ordinary, b"}}", MOST_PEERS)
    write("the page loaded with a large tailnet", "status", gateways, "page")
    write("the window first shown after a hidden start", "status", gateways, "first show")
    return shapes


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_process(pid):
    """The window's web process (WebKitWebProcess), or None."""
    found = [p for p, name in web_helper_pids(pid).items() if name == "WebKitWebProcess"]
    return found[0] if found else None


class Program:
    """One start of the program in `box`, hidden or with its window, waited for until its first
    pass is done (and its window mapped) and then until it has settled."""

    def __init__(self, box, shown, start=None):
        self.box, self.shown = box, shown
        self.p = start() if start else box.start() if shown else box.start("--hidden")
        wait_for("the first pass", lambda: "Starting" not in (box.tray() or {}).get(
            "title", "Starting"), 120, 0.05)
        if shown:
            box.wait_mapped(self.p)
            self.web = wait_for("the web process", lambda: web_process(self.p.pid), 120)
        time.sleep(10)

    def rss(self):
        """VmRSS of the program and of its web process (0 hidden)."""
        web = status_kb(self.web, "VmRSS") if self.shown else 0
        return status_kb(self.p.pid, "VmRSS"), web

    def peak(self):
        web = status_kb(self.web, "VmHWM") if self.shown else 0
        return status_kb(self.p.pid, "VmHWM"), web

    def stop(self):
        if self.p.poll() is not None:
            sys.exit(f"the program ended with code {self.p.returncode}")
        self.p.terminate()
        self.p.wait(60)

    def show(self):
        """Shows the window of a hidden start through the tray, as a user would."""
        click_tray_item(self.box.binary, "Open Tavilon")
        self.box.wait_mapped(self.p)
        self.web = wait_for("the web process", lambda: web_process(self.p.pid), 120)
        self.shown = True


class Driven:
    """The program as WebKitWebDriver started it: as much of a Popen as Program uses."""

    def __init__(self, driver, binary):
        real = os.path.realpath(binary)
        self.pid = wait_for("the program", lambda: next(
            (pid for pid, (exe, _) in children(driver.proc.pid).items() if exe == real), None))
        self.returncode = None

    def poll(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                ended = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            ended = True
        if ended:
            self.returncode = "unknown (WebKitWebDriver's child)"
        return self.returncode

    def terminate(self):
        os.kill(self.pid, signal.SIGTERM)

    def wait(self, timeout):
        wait_for("the program to end", lambda: self.poll() is not None, timeout)


class DrivenProgram(Program):
    """A start with the window through WebDriver, which can reload the page."""

    def __init__(self, box):
        self.driver = WebDriver(box)
        super().__init__(box, True, lambda: Driven(self.driver, box.binary))

    def reload(self):
        """Reloads the page, which asks for the snapshot again, and waits until it shows one."""
        self.driver.execute("window.__before = true; setTimeout(() => location.reload()); "
                            "return 1;")
        wait_for("the page's snapshot", lambda: self.driver.execute(
            "return !window.__before && !!document.querySelector('.main') && "
            "!document.querySelector('[aria-label=Loading]');"), 600, 1)

    def stop(self):
        super().stop()
        self.driver.quit()


def busy_seconds(pid):
    """The time the program's threads have run or been ready to run, in seconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                run, ready = f.read().split()[:2]
            total += int(run) + int(ready)
        except (OSError, ValueError):
            pass  # a thread that ended
    return total / 1e9


def quiet(pid, limit=600):
    """Waits until the program asks for less than half a CPU over two seconds, done with what
    it was given bar its passes; the seconds that took, or None past `limit`."""
    start, last = time.monotonic(), busy_seconds(pid)
    while time.monotonic() - start < limit:
        time.sleep(2)
        now = busy_seconds(pid)
        if now - last < 1:
            return time.monotonic() - start
        last = now
    return None


def diagnostics_runs(box):
    """How many diagnostics runs the activity log holds."""
    def count():
        try:
            return [sum(m.startswith("Ran diagnostics: ") for m in box.events())]
        except sqlite3.OperationalError:  # the program is writing to it
            return None
    return wait_for("the activity log", count)[0]


def one_run(build, shape, shown):
    binary = os.path.join(build, "src", "app", "tavilon-automation")
    fake = os.path.join(build, "tests", "fakes", "fake_tailscale")
    xwin = os.path.join(build, "tests", "desktop", "xwin")
    box = Sandbox(binary, fake, xwin, "/tmp")
    try:
        tailnet = {"backend_state": "Running", "peers": [
            {"ID": f"nPeer{i}", "HostName": f"host-{i}", "TailscaleIPs": [f"100.64.1.{i}"],
             "Online": True, "OS": "linux"} for i in range(1, 20)]}
        if shape.command == "ping":  # the gateway in use is pinged
            tailnet["peers"][0]["ExitNodeOption"] = True
            tailnet["exit_node"] = "nPeer1"
        box.set_tailnet(tailnet)
        # A tool of its own: the shape for its command while the flag file is there, else the
        # fake.
        flag = os.path.join(box.root, "serve")
        served = os.path.join(box.root, "served")
        tool = os.path.join(box.root, "tool")
        with open(tool, "w") as f:
            f.write(f'#!/bin/sh\nif [ "$1" = {shape.command} ] && [ -e "{flag}" ]; then\n'
                    f'  echo >> "{served}"; {shape.serve}; exit 0\nfi\nexec "{fake}" "$@"\n')
        os.chmod(tool, 0o755)
        box.fake = tool

        def served_runs():
            return open(served).read().count("\n") if os.path.exists(served) else 0

        took = None
        if shape.when == "start":
            # Read when the program starts: rest is that of a start without it.
            program = Program(box, shown)
            rest = program.rss()
            program.stop()
            open(flag, "w").close()
            program = Program(box, shown)
            wait_for("the answer", lambda: served_runs() >= 1, 300, 0.05)
        elif shape.when == "first show":
            # Rest: a hidden start whose window was shown, without the answer.
            program = Program(box, False)
            program.show()
            time.sleep(10)
            rest = program.rss()
            program.stop()
            open(flag, "w").close()
            program = Program(box, False)
            wait_for("the answers", lambda: served_runs() >= shape.served, 300, 0.05)
            program.show()
            # The page loads and asks for the snapshot, which nothing outside sees: 20 s of
            # the web process's own time, however long the machine keeps it waiting.
            clock = program_clock(program.web)
            start = clock()
            while clock() - start < 20:
                time.sleep(0.5)
            took = quiet(program.p.pid)
        elif shape.when == "page":
            program = DrivenProgram(box)
            rest = program.rss()
            open(flag, "w").close()
            wait_for("the answers", lambda: served_runs() >= shape.served, 300, 0.05)
            time.sleep(6)  # the snapshot's event sent
            program.reload()
            took = quiet(program.p.pid)
        else:
            program = Program(box, shown)
            rest = program.rss()
            open(flag, "w").close()
            if shape.when == "diagnostics":
                ran = diagnostics_runs(box)
                click_tray_item(binary, "Run Diagnostics")
                wait_for("the diagnostics", lambda: diagnostics_runs(box) > ran, 300)
            else:
                wait_for("the answers", lambda: served_runs() >= shape.served, 300, 0.05)
        # The last one read, two passes of the fake's own answer.
        time.sleep(6)
        os.unlink(flag)
        time.sleep(12)
        peak, after = program.peak(), program.rss()
        program.stop()
        return rest, peak, after, took
    finally:
        box.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--window", choices=["hidden", "shown"], action="append",
                    help="hidden, shown or both (the default)")
    ap.add_argument("--rows", help="only the shapes whose name holds this text")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavilon-answers-") as folder:
        shapes = [s for s in write_shapes(folder) if not a.rows or a.rows in s.name]
        for window in a.window or ["hidden", "shown"]:
            shown = window == "shown"
            print(f"answer_memory: the program {window}; a status served for {SERVED} runs, a "
                  "ping for one, the policy list from the start, the network check to a "
                  "diagnostics run")
            for shape in shapes:
                if shape.when in ("diagnostics", "page", "first show") and not shown:
                    continue  # these show the window
                rest, peak, after, took = one_run(a.build, shape, shown)
                line = (f"  {shape.name:<34} rest {rest[0] / 1000:6.1f} MB  "
                        f"peak {peak[0] / 1000:7.1f} MB  after {after[0] / 1000:6.1f} MB")
                if shown:
                    line += (f"   web: rest {rest[1] / 1000:6.1f}  peak {peak[1] / 1000:7.1f}  "
                             f"after {after[1] / 1000:6.1f} MB")
                if shape.when in ("page", "first show"):
                    line += (f"   quiet {took:.0f} s later" if took is not None
                             else "   still busy 600 s later")
                print(line, flush=True)
    print("  goal: peak at most about 100 MB above rest; after within a megabyte of rest")


if __name__ == "__main__":
    # Nothing the program does may leave this machine.
    if not enter_private_network(__file__):
        sys.exit("needs a network namespace of its own (unshare -n)")
    main()
