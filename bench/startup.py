"""Start-up benchmark: from exec to the first snapshot of a hidden start (--hidden, as at
login), beside a reference started in turns with it: a minimal GTK 3 tray program with a menu
(bench/tray_reference.c). How to run it and read it: bench/README.md.

The first snapshot timed is the first that holds the tool's answer, seen where the test build
shows it: the tray state file it writes as the tray changes. Until the monitor's first pass has
looked for the tool the tray says "Starting…" (its title "Tavilon · Starting…"); the first
snapshot with the tool's answer gives it another status ("Tavilon · <status>"). The time to
"Starting…", the first snapshot the tray takes, is printed beside it. The reference writes its
own file once its indicator has its menu. For each start the benchmark takes the time from just
before exec to that file, and the CPU the process has used by then (every thread's time on a
CPU, from /proc/PID/task/*/schedstat, in nanoseconds).

Run under a virtual desktop that does not reset between programs:
  xvfb-run -a -s "-noreset" python3 bench/startup.py BUILD_DIR [--runs N] [--shown]
It enters a network namespace and a session bus of its own. Goal: exec to the first snapshot
with the tool's answer at most 50 ms."""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "desktop"))
from harness import Sandbox, enter_private_network, wait_for  # noqa: E402


def cpu_ms(pid):
    """CPU time so far of every thread of `pid`, in milliseconds."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
    except OSError:
        pass
    return total / 1e6


def timed_start(argv, env, ready):
    """Starts argv and polls until ready(); returns the process, the milliseconds from exec and
    the CPU milliseconds it had used by then."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not ready():
        if p.poll() is not None:
            raise SystemExit(f"{argv[0]} ended with code {p.returncode} before it was up")
        if time.monotonic() - t0 > 60:
            raise SystemExit(f"{argv[0]} was not up within 60 s")
        time.sleep(0.0005)
    elapsed = (time.monotonic() - t0) * 1000
    return p, elapsed, cpu_ms(p.pid)


def end(p):
    """Ends the process and waits for its children (a shown window's web view helpers), so the
    next start has the machine to itself."""
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(p.pid)], capture_output=True,
                         text=True)
    helpers = [int(h) for h in out.stdout.split()]
    p.kill()
    p.wait()
    wait_for("the helpers to end",
             lambda: not any(os.path.exists(f"/proc/{h}") for h in helpers), 30, 0.01)


def summary(name, values, unit="ms"):
    print(f"  {name:<34} min {min(values):8.1f} {unit}  median {statistics.median(values):8.1f} "
          f"{unit}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--shown", action="store_true",
                    help="also time a start with the window shown, to the window mapped")
    a = ap.parse_args()
    binary = os.path.join(a.build, "src", "app", "tavilon-automation")
    fake = os.path.join(a.build, "tests", "fakes", "fake_tailscale")
    xwin = os.path.join(a.build, "tests", "desktop", "xwin")
    reference = os.path.join(a.build, "bench", "tray_reference")
    for path in (binary, fake, reference):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the default preset's all target first")

    box = Sandbox(binary, fake, xwin, "/tmp")
    ready_file = os.path.join(box.root, "reference-ready")
    starting_title = "Tavilon · Starting…"
    starting_seen = []  # when this start's tray first said "Starting…"

    def program_up():
        title = (box.tray() or {}).get("title", "")
        if title == starting_title and not starting_seen:
            starting_seen.append(time.monotonic())
        return title.startswith("Tavilon · ") and title != starting_title

    def start_program():
        starting_seen.clear()
        t0 = time.monotonic()
        p, wall, cpu = timed_start([binary, "--hidden"], box.env(), program_up)
        end(p)
        os.remove(box.tray_path())
        starting = (starting_seen[0] - t0) * 1000 if starting_seen else None
        return wall, cpu, starting

    def start_reference():
        p, wall, cpu = timed_start([reference, ready_file], box.env(),
                                   lambda: os.path.exists(ready_file))
        end(p)
        os.remove(ready_file)
        return wall, cpu

    try:
        # The first start on a computer makes the database and wakes the keyring; the starts
        # measured are the ones after it, as at every login.
        start_program()
        start_reference()
        ours, ref = [], []
        for run in range(a.runs):
            # In turns, the side that goes first swapping each round.
            if run % 2 == 0:
                ours.append(start_program())
                ref.append(start_reference())
            else:
                ref.append(start_reference())
                ours.append(start_program())

        print(f"startup: {a.runs} hidden starts of the program and of the reference, in turns")
        summary("program, exec to the tool's answer", [o[0] for o in ours])
        summary("  its CPU by then", [o[1] for o in ours])
        starting = [o[2] for o in ours if o[2] is not None]
        if starting:
            summary("  exec to \"Starting…\"", starting)
        summary("reference, exec to tray up", [w for w, _ in ref])
        summary("  its CPU by then", [c for _, c in ref])
        summary("program / reference, time", [o[0] / r[0] for o, r in zip(ours, ref)], "")
        summary("program / reference, CPU", [o[1] / r[1] for o, r in zip(ours, ref) if r[1]], "")
        print("  the program's figures are to the first snapshot that holds the tool's answer")
        print("  goal: exec to that snapshot at most 50 ms")

        if a.shown:
            mapped = []
            for _ in range(a.runs):
                t0 = time.monotonic()
                p = box.start()
                wait_for("the window", lambda: box.window_state(p) == "mapped", 60, 0.005)
                mapped.append((time.monotonic() - t0) * 1000)
                end(p)
                os.remove(box.tray_path())
            summary("program shown, exec to window mapped", mapped)
    finally:
        box.close()


if __name__ == "__main__":
    # The program looks up its public address; the run stays on this machine.
    if not enter_private_network(__file__):
        sys.exit("needs a network namespace of its own (unshare -n)")
    main()
