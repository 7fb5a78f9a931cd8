"""Memory benchmark: what one large answer of the tool costs the whole program. The test build
started hidden, as at login, on the fake tool; for a few passes its status answer is replaced by
one of the shapes below, then the fake answers again. Read from /proc/PID/status: VmRSS at rest
before, VmHWM (the peak) and VmRSS after. How to run it and read it: bench/README.md.

Run under a virtual desktop (the tray needs one today):
  xvfb-run -a python3 bench/answer_memory.py BUILD_DIR
It enters a network namespace and a session bus of its own. Goal: a peak at most about 100 MB
above rest for every shape, and VmRSS after within a megabyte of rest."""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "desktop"))
from harness import Sandbox, enter_private_network, wait_for  # noqa: E402

CAP = 48 << 20  # the tool's cap (kToolOutputCap)
# Served for this many status runs, then the fake answers again.
SERVED = 2


def write_shapes(folder):
    """The answers, as files: {name: path}."""
    shapes = {}

    def write(name, data):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        shapes[name] = path

    write("text at the cap, not JSON", b"x" * (CAP - 1))
    peers, size, i = [], 9, 0
    while size + 16 < CAP:
        peers.append(b'"k%07d":{}' % i)
        size += len(peers[-1]) + 1
        i += 1
    write("empty peers to the cap", b'{"Peer":{' + b",".join(peers) + b"}}")
    write("one text to the cap", b'{"Version":"\\n' + b"v" * (CAP - 20) + b'"}')
    return shapes


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def one_run(build, name, command):
    binary = os.path.join(build, "src", "app", "tavilon-automation")
    fake = os.path.join(build, "tests", "fakes", "fake_tailscale")
    xwin = os.path.join(build, "tests", "desktop", "xwin")
    box = Sandbox(binary, fake, xwin, "/tmp")
    try:
        box.set_tailnet({"backend_state": "Running", "peers": [
            {"ID": f"nPeer{i}", "HostName": f"host-{i}", "TailscaleIPs": [f"100.64.1.{i}"],
             "Online": True, "OS": "linux"} for i in range(1, 20)]})
        # A tool of its own: the shape for "status" while the flag file is there, else the fake.
        flag = os.path.join(box.root, "serve")
        served = os.path.join(box.root, "served")
        tool = os.path.join(box.root, "tool")
        with open(tool, "w") as f:
            f.write(f'#!/bin/sh\nif [ "$1" = status ] && [ -e "{flag}" ]; then\n'
                    f'  echo >> "{served}"; {command}; exit 0\nfi\nexec "{fake}" "$@"\n')
        os.chmod(tool, 0o755)
        box.fake = tool
        p = box.start("--hidden")
        wait_for("the first pass", lambda: "Starting" not in (box.tray() or {}).get(
            "title", "Starting"), 120, 0.05)
        time.sleep(10)
        rest = status_kb(p.pid, "VmRSS")
        open(flag, "w").close()
        wait_for("the answers", lambda: os.path.exists(served) and
                 open(served).read().count("\n") >= SERVED, 300, 0.05)
        # The last one read, two passes of the fake's own answer.
        time.sleep(6)
        os.unlink(flag)
        time.sleep(12)
        if p.poll() is not None:
            sys.exit(f"the program ended with code {p.returncode}")
        peak, after = status_kb(p.pid, "VmHWM"), status_kb(p.pid, "VmRSS")
        p.terminate()
        p.wait(60)
        return rest, peak, after
    finally:
        box.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavilon-answers-") as folder:
        commands = {name: f'cat "{path}"' for name, path in write_shapes(folder).items()}
        commands["a flood"] = "exec yes"
        print(f"answer_memory: the hidden program, each shape served for {SERVED} status runs")
        for name, command in commands.items():
            rest, peak, after = one_run(a.build, name, command)
            print(f"  {name:<28} rest {rest / 1000:6.1f} MB  peak {peak / 1000:7.1f} MB  "
                  f"after {after / 1000:6.1f} MB", flush=True)
    print("  goal: peak at most about 100 MB above rest; after within a megabyte of rest")


if __name__ == "__main__":
    # Nothing the program does may leave this machine.
    if not enter_private_network(__file__):
        sys.exit("needs a network namespace of its own (unshare -n)")
    main()
