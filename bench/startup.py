"""Start-up benchmark: from exec to the first published snapshot (seen through the tray state
the test build writes right after emitting it) and to the window being mapped; then the
resident memory of the program's own process after a minute idle with the window hidden,
with the web view's helper processes counted apart. One start first makes the database and
wakes the keyring, as the first start on a computer does; the starts measured come after it.

Run under a virtual desktop that does not reset between programs:
  xvfb-run -a -s "-noreset" dbus-run-session -- python3 bench/startup.py BUILD_DIR [--runs N]
      [--idle S]
Without -noreset, Xvfb starts over each time its last client leaves, and the next program's
connection waits about 100 ms for it: a desktop session, with its other clients, never does.
Targets: first snapshot under 150 ms; own-process memory under 40 MB.

Seen on the 8-core development VM (RelWithDebInfo, medians of 7 starts, 60 s idle, other work
running on the machine):
                                    first snapshot  window mapped  own (hidden)  helpers (hidden)
  WebKit linked, view made at start  552 ms          574 ms         154 MB        251 MB
  WebKit a module, loaded for the    355 ms          643 ms          91 MB          0 MB
  window, which --hidden makes late
  GTK without GL, libcurl loaded     117 ms          553 ms          38 MB          0 MB
  when first used, no sync per       (86-134)
  test-build tray write, -noreset
The first snapshot now waits for: ~40 ms from exec to main (loading GTK and its ~70 libraries;
libcurl's two dozen more used to add 25 ms), ~12 ms gtk_init, ~30 ms the tray's first widgets
(GTK parses its theme) beside the database and the keyring's first answer, ~3 ms publishing.
With GL, GDK would probe GLX when it opens the display, loading Mesa's llvmpipe and LLVM:
about +140 ms, and 52 MB that stay. Once shown, WebKit loads its own EGL all the same."""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "desktop"))
from harness import Sandbox, enter_private_network, wait_for  # noqa: E402


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def one_start(box, hidden):
    t0 = time.monotonic()
    p = box.start(*(["--hidden"] if hidden else []))
    # The tray file appears as soon as the icon exists; the first snapshot sets its title.
    first = wait_for("the first snapshot", lambda: (box.tray() or {}).get(
        "title", "").startswith("Tavilon · ") and time.monotonic(), 30, 0.002)
    mapped = None
    if not hidden:
        mapped = wait_for("the window", lambda: box.window_state(p) == "mapped" and
                          time.monotonic(), 30, 0.005)
    return p, (first - t0) * 1000, (mapped - t0) * 1000 if mapped else None


def stop(box, p):
    """Ends the program and waits for its web view's helpers, so the next start has the
    machine to itself."""
    helpers = children(p.pid)
    p.kill()
    p.wait()
    wait_for("the helpers to end", lambda: not any(os.path.exists(f"/proc/{h}") for h in helpers),
             30, 0.01)
    os.remove(box.tray_path())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle", type=float, default=60)
    a = ap.parse_args()
    binary = os.path.join(a.build, "src", "tavilon-automation")
    fake = os.path.join(a.build, "tests", "fakes", "fake_tailscale")
    xwin = os.path.join(a.build, "tests", "desktop", "xwin")

    firsts, maps = [], []
    box = Sandbox(binary, fake, xwin, "/tmp")
    try:
        # The first start on a computer makes the database and wakes the keyring; the starts
        # measured are the ones after it, as at every login.
        stop(box, one_start(box, hidden=False)[0])
        for _ in range(a.runs):
            p, first, mapped = one_start(box, hidden=False)
            firsts.append(first)
            maps.append(mapped)
            stop(box, p)
        print(f"exec to first snapshot: median {statistics.median(firsts):.1f} ms "
              f"(min {min(firsts):.1f}, max {max(firsts):.1f}; target < 150 ms)")
        print(f"exec to window mapped:  median {statistics.median(maps):.1f} ms "
              f"(min {min(maps):.1f}, max {max(maps):.1f})")

        p, _, _ = one_start(box, hidden=True)
        time.sleep(a.idle)
        own = rss_kb(p.pid)
        helpers = sum(rss_kb(c) for c in children(p.pid))
        print(f"after {a.idle:.0f} s idle, hidden: own process {own / 1024:.1f} MB "
              f"(target < 40 MB); web view helpers {helpers / 1024:.1f} MB")
        stop(box, p)
    finally:
        box.close()


if __name__ == "__main__":
    # The program looks up its public address; the run stays on this machine.
    if not enter_private_network(__file__):
        sys.exit("needs a network namespace of its own (unshare -n)")
    main()
