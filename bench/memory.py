"""Memory benchmark: the resident memory (VmRSS) of the program started hidden, as at login,
on a tailnet of 20 peers, connected to a gateway, after a pass that looked up the public
address. The fake tool plays the tailnet; the public-address service is a loopback server of
this script's own (the test build's --ip-info-base switch points both lookups at it). How to
run it and read it: bench/README.md.

Run under a virtual desktop (the tray needs one today):
  xvfb-run -a python3 bench/memory.py BUILD_DIR [--runs N]
It enters a network namespace and a session bus of its own. Goal: at most 24 MB."""

import argparse
import http.server
import json
import os
import sqlite3
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "desktop"))
from harness import APP_ID, Sandbox, enter_private_network, wait_for  # noqa: E402

PEERS = 20
GATEWAY = {"ID": "nGate1", "HostName": "nas", "TailscaleIPs": ["100.64.0.7", "fd7a::7"],
           "Online": True, "ExitNodeOption": True, "OS": "linux",
           "fake_ping": {"via": "DERP(fra)", "latency": "23ms"}}
ANSWER = {"ip": "203.0.113.7", "city": "Frankfurt", "region": "Hesse", "country": "DE",
          "org": "AS64500 Example Transit"}
# Libraries whose presence says where the memory goes.
WATCHED = ("libgtk-3", "libwebkit2gtk", "libcurl", "libssl", "libayatana", "libsecret")


def tailnet():
    """The gateway in use and 19 more peers: every seventh an exit node, every third offline."""
    peers = [dict(GATEWAY)]
    for i in range(1, PEERS):
        peers.append({"ID": f"nPeer{i}", "HostName": f"{'gw' if i % 7 == 0 else 'host'}-{i}",
                      "TailscaleIPs": [f"100.64.1.{i}"], "Online": i % 3 != 0,
                      "ExitNodeOption": i % 7 == 0, "OS": "windows" if i % 4 == 0 else "linux"})
    return {"backend_state": "Running", "peers": peers, "exit_node": GATEWAY["ID"],
            "prefs": {"exit-node-allow-lan-access": True}}


def store_settings(box):
    """Client mode with the gateway chosen, as a user left it: the schema the program runs at
    start leaves this row alone."""
    os.makedirs(os.path.dirname(box.db_path()), exist_ok=True)
    con = sqlite3.connect(box.db_path())
    con.execute("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    value = {"mode": "client", "gatewayId": GATEWAY["ID"], "gatewayName": GATEWAY["HostName"],
             "wantConnected": True}
    con.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ?)",
                (json.dumps(value),))
    con.commit()
    con.close()


class IpInfoServer:
    """Answers the public-address lookup (GET /json) and its fall-back (GET /cdn-cgi/trace) on
    127.0.0.1, counting the requests."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                if self.path.startswith("/json"):
                    body = json.dumps(ANSWER).encode()
                elif self.path.startswith("/cdn-cgi/trace"):
                    body = f"ip={ANSWER['ip']}\nloc={ANSWER['country']}\n".encode()
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def status_kb(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                out[key] = int(value.split()[0])
    return out


def mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        text = f.read()
    return [name for name in WATCHED if name in text]


def one_run(build, server):
    binary = os.path.join(build, "src", "app", "tavilon-automation")
    fake = os.path.join(build, "tests", "fakes", "fake_tailscale")
    xwin = os.path.join(build, "tests", "desktop", "xwin")
    box = Sandbox(binary, fake, xwin, "/tmp")
    try:
        box.set_tailnet(tailnet())
        store_settings(box)
        before = len(server.hits)
        p = box.start("--hidden", f"--ip-info-base={server.base}")
        connected = f"Tavilon · Connected · {GATEWAY['HostName']}"
        wait_for("the connection", lambda: (box.tray() or {}).get("title") == connected, 120, 0.05)
        wait_for("the public-address lookup", lambda: len(server.hits) > before, 120, 0.05)
        # The lookup's pass publishes what it found; then two more passes (4 s apart) run.
        time.sleep(10)
        if p.poll() is not None:
            sys.exit(f"the program ended with code {p.returncode}")
        kb = status_kb(p.pid)
        libraries = mapped(p.pid)
        p.kill()
        p.wait()
        return kb, libraries
    finally:
        box.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    server = IpInfoServer()
    try:
        runs = [one_run(a.build, server) for _ in range(a.runs)]
    finally:
        server.close()
    print(f"memory: {a.runs} hidden starts, {PEERS} peers, connected, after a public-address "
          f"lookup and two more passes")
    for key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
        values = [kb[key] / 1024 for kb, _ in runs]
        print(f"  {key:<9} min {min(values):6.1f} MB  median {statistics.median(values):6.1f} MB")
    print(f"  mapped: {', '.join(runs[-1][1]) or 'none of ' + ', '.join(WATCHED)}")
    print("  goal: VmRSS at most 24 MB")


if __name__ == "__main__":
    # Nothing the program does may leave this machine: the lookup goes to the loopback server.
    if not enter_private_network(__file__):
        sys.exit("needs a network namespace of its own (unshare -n)")
    main()
