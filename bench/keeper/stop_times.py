#!/usr/bin/env python3
"""How long `qel-terminal stop` takes for a session of a plain bash, for several builds side by
side: each round starts one session per build in its own state folder, then stops them in turn
(the builds' order alternating from round to round, so that all meet the same machine load), and
times each whole `stop` command from its start to its exit. Prints per build the median and the
90th percentile, and the load average.

    stop_times.py NAME=BUILD_DIR [NAME=BUILD_DIR ...] [--rounds 40]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def start_session(host, state):
    out = subprocess.run([host, "--state-dir", state, "new", "--", "bash", "--norc"],
                         capture_output=True, text=True, check=True, timeout=60)
    return out.stdout.strip()


def timed_stop(host, state, session):
    started = time.monotonic()
    subprocess.run([host, "--state-dir", state, "stop", session], capture_output=True,
                   check=True, timeout=60)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="NAME=BUILD_DIR")
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    root = tempfile.mkdtemp(prefix="qel-stops-")
    times = {name: [] for name, _ in builds}
    try:
        for round_ in range(args.rounds):
            order = builds if round_ % 2 == 0 else list(reversed(builds))
            started = []
            for name, build in order:
                state = os.path.join(root, name)
                os.makedirs(state, mode=0o700, exist_ok=True)
                host = os.path.join(build, "bin", "qel-terminal")
                started.append((name, host, state, start_session(host, state)))
            for name, host, state, session in started:
                times[name].append(timed_stop(host, state, session))
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        print(f"qel-terminal stop of a plain bash, {args.rounds} rounds, "
              f"{os.cpu_count()} cores, load average {load}")
        print(f"{'build':<14}{'median ms':>10}{'p90 ms':>10}")
        for name, _ in builds:
            ordered = sorted(times[name])
            p90 = ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]
            print(f"{name:<14}{statistics.median(ordered) * 1000:>10.1f}{p90 * 1000:>10.1f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
