#!/usr/bin/env python3
"""Large replies: the cost of read_frames replies of 64-150 KB to readers on kept-alive
connections, for several builds of the service side by side.

For each build in turn (each row of builds taking turns --rounds times, so that all meet the same
machine load), a fresh service is started with one session that printed a few megabytes and then
stays quiet; --readers processes each hold one kept-alive connection and ask read_frames over
and over, each time from the last cursor with a budget that makes a reply of 64-150 KB (and from
the start again once they caught up), for --seconds. Prints replies per second, the service's CPU
time per reply and minor page faults per reply (from /proc/PID/stat), its memory before the
readers came and --settle seconds after they left, and the load average.

    large_replies.py NAME=BUILD_DIR [NAME=BUILD_DIR ...] [--readers 8] [--seconds 10]
                     [--rounds 2] [--settle 12]
"""
import argparse
import http.client
import json
import multiprocessing
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
import load  # noqa: E402
from load import rss_kib  # noqa: E402

# A budget of raw bytes whose Base64 in the reply's JSON makes 64-150 KB.
BUDGET = (48 * 1024, 112 * 1024)
CHILD = ("stty raw -echo; i=0; while [ $i -lt 40000 ]; do i=$((i+1)); "
         "echo \"line $i ..........................................................\"; done; "
         "exec cat")
TICKS = os.sysconf("SC_CLK_TCK")


def proc_stat(pid):
    """Minor faults and CPU seconds (user and system) of the process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the name, from the state (3rd of stat) on: minflt is 10th, utime 14th, stime 15th.
    return int(fields[7]), (int(fields[11]) + int(fields[12])) / TICKS


class Service(load.Service):
    """The service of the load benchmark in a folder of its own, with one session that printed
    a few megabytes."""

    def __init__(self, build):
        self.root = tempfile.mkdtemp(prefix="qel-replies-")
        super().__init__(build, self.root)
        self.pid = self.process.pid
        self.session = self.new_session(CHILD)

    def stop(self):
        super().stop()
        shutil.rmtree(self.root, ignore_errors=True)


def read_frames(connection, service, after, budget):
    body = json.dumps({"type": "read_frames", "after": after, "max_bytes": budget})
    connection.request("POST", f"/api/sessions/{service['session']}", body, {
        "Host": f"{service['host']}:{service['port']}",
        "Authorization": "Bearer " + service["capability"],
        "Content-Type": "application/json"})
    reply = connection.getresponse()
    data = reply.read()
    if reply.status != 200:
        raise RuntimeError(f"{reply.status}: {data[:200]!r}")
    return len(data), json.loads(data)


def reader(args):
    """Replies and their bytes that one kept-alive connection got until `until`."""
    service, until, seed = args
    rng = random.Random(seed)
    connection = http.client.HTTPConnection(service["host"], service["port"], timeout=40)
    replies = size = 0
    after = 0
    while time.monotonic() < until:
        got, reply = read_frames(connection, service, after, rng.randint(*BUDGET))
        frames = reply.get("frames", [reply])
        last = frames[-1] if frames else {}
        data = sum(len(f.get("data_b64", "")) for f in frames)
        after = last.get("next", 0) if data else 0
        replies += 1
        size += got
    return replies, size


def history_printed(service):
    """Waits until the session's child has printed what it prints."""
    connection = http.client.HTTPConnection(service["host"], service["port"], timeout=40)
    after, total, quiet_since = 0, 0, time.monotonic()
    while time.monotonic() - quiet_since < 1.0:
        _, reply = read_frames(connection, service, after, 2 * 1024 * 1024)
        frames = reply.get("frames", [])
        data = sum(len(f.get("data_b64", "")) for f in frames)
        if data:
            after = frames[-1]["next"]
            total += data
            quiet_since = time.monotonic()
        else:
            time.sleep(0.1)
    return total


def measure(build, args):
    service = Service(build)
    try:
        shared = {"host": service.host, "port": service.port,
                  "capability": service.capability, "session": service.session}
        history_printed(shared)
        time.sleep(1)
        idle = rss_kib(service.pid)
        with multiprocessing.Pool(args.readers) as pool:
            # A first round so that every connection is open and the allocator warm.
            until = time.monotonic() + 1.0
            pool.map(reader, [(shared, until, i) for i in range(args.readers)])
            faults_before, cpu_before = proc_stat(service.pid)
            start = time.monotonic()
            until = start + args.seconds
            results = pool.map(reader, [(shared, until, 100 + i) for i in range(args.readers)])
            took = time.monotonic() - start
            faults_after, cpu_after = proc_stat(service.pid)
        # The readers' connections closed with their processes.
        time.sleep(args.settle)
        settled = rss_kib(service.pid)
        replies = sum(r for r, _ in results)
        size = sum(s for _, s in results)
        return (replies / took, (cpu_after - cpu_before) / replies * 1e6,
                (faults_after - faults_before) / replies, size / replies / 1024, idle, settled)
    finally:
        service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="NAME=BUILD_DIR")
    parser.add_argument("--readers", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--settle", type=float, default=12)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    print(f"read_frames replies to {args.readers} kept-alive readers, {args.seconds:.0f} s a run, "
          f"{os.cpu_count()} cores, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'build':18} {'replies/s':>10} {'CPU us/reply':>13} {'faults/reply':>13} "
          f"{'KB/reply':>9} {'idle KiB':>9} {'settled KiB':>12} {'x idle':>7}")
    for _ in range(args.rounds):
        for name, build in builds:
            rate, cpu, faults, kb, idle, settled = measure(build, args)
            print(f"{name:18} {rate:10.0f} {cpu:13.0f} {faults:13.1f} {kb:9.0f} {idle:9} "
                  f"{settled:12} {settled / idle:6.2f}x", flush=True)
    print(f"load average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    sys.exit(main())
