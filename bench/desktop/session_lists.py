#!/usr/bin/env python3
"""Session lists: what GET /api/sessions costs with many idle sessions, for several builds of the
service side by side.

For each number of sessions (--sessions, default 20,200,1000), that many idle sessions (a shell
that waits in `cat`) are started in one state folder by the first build's session host; then each
build's service in turn (each row of builds taking turns --rounds times, so that all meet the same
machine load) serves that folder with its own resource monitor, and --clients threads each hold one
kept-alive connection and ask for the list over and over for --seconds (at least once each).
Prints per build and number of sessions: the lists' p50 and p99 latency, the service's CPU time
per list (from /proc/PID/stat), the most threads the service had at once while it listed (sampled
every 2 ms) and the load average.

The services run with --attach-only, which skips the restore and the 20 s refresh (a `status`
process per session): the list is what they measure. The goal: at 1,000 sessions a list within
1 s; at 20 no slower than the build before.

    session_lists.py NAME=BUILD_DIR [NAME=BUILD_DIR ...] [--sessions 20,200,1000]
                     [--clients 8] [--seconds 10] [--rounds 1]
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
import load  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
CHILD = "exec cat"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


class Sessions:
    """Idle sessions in one state folder, started by one build's session host."""

    def __init__(self, build):
        self.root = tempfile.mkdtemp(prefix="qel-lists-")
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.state, 0o700)
        self.host = os.path.join(build, "bin", "qel-terminal")
        self.ids = []

    def grow_to(self, count):
        def start(_):
            out = subprocess.run([self.host, "--state-dir", self.state, "new", "--",
                                  "/bin/sh", "-c", CHILD], capture_output=True, check=True)
            return out.stdout.decode().strip()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            self.ids += list(pool.map(start, range(count - len(self.ids))))

    def stop(self):
        def stop(session):
            subprocess.run([self.host, "--state-dir", self.state, "stop", session],
                           capture_output=True)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(stop, self.ids))
        shutil.rmtree(self.root, ignore_errors=True)


class Service(load.Service):
    """One build's service over the sessions' state folder, with that build's resource monitor."""

    def __init__(self, build, sessions):
        self.root = tempfile.mkdtemp(prefix="qel-lists-service-")
        super().__init__(build, self.root, state=sessions.state, options=["--attach-only"])
        self.pid = self.process.pid

    def list(self, connection):
        connection.request("GET", "/api/sessions", headers={
            "Host": f"{self.host}:{self.port}",
            "Authorization": "Bearer " + self.capability})
        reply = connection.getresponse()
        data = reply.read()
        if reply.status != 200:
            raise RuntimeError(f"{reply.status}: {data[:200]!r}")
        return data

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        shutil.rmtree(self.root, ignore_errors=True)


def measure(build, sessions, args):
    service = Service(build, sessions)
    try:
        connection = http.client.HTTPConnection(service.host, service.port, timeout=120)
        # The monitor's first snapshot, and every session listed.
        deadline = time.monotonic() + 60
        while True:
            listed = json.loads(service.list(connection))["sessions"]
            sampled = all(s["usage"]["state"] == "sampled" for s in listed)
            if (len(listed) == len(sessions.ids) and sampled) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if len(listed) != len(sessions.ids):
            raise RuntimeError(f"listed {len(listed)} of {len(sessions.ids)} sessions")

        latencies, lock = [], threading.Lock()
        peak, sampling = [threads(service.pid)], [True]

        def sample():
            while sampling[0]:
                peak[0] = max(peak[0], threads(service.pid))
                time.sleep(0.002)

        def client(until):
            own = http.client.HTTPConnection(service.host, service.port, timeout=120)
            mine = []
            while not mine or time.monotonic() < until:
                start = time.monotonic()
                service.list(own)
                mine.append(time.monotonic() - start)
            with lock:
                latencies.extend(mine)

        sampler = threading.Thread(target=sample)
        sampler.start()
        cpu_before = cpu_seconds(service.pid)
        until = time.monotonic() + args.seconds
        clients = [threading.Thread(target=client, args=(until,)) for _ in range(args.clients)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        cpu = cpu_seconds(service.pid) - cpu_before
        sampling[0] = False
        sampler.join()
        latencies.sort()
        at = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        return (len(latencies), at(0.50) * 1e3, at(0.99) * 1e3, cpu / len(latencies) * 1e3,
                peak[0], os.getloadavg()[0])
    finally:
        service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="NAME=BUILD_DIR")
    parser.add_argument("--sessions", default="20,200,1000")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    counts = [int(n) for n in args.sessions.split(",")]
    print(f"GET /api/sessions by {args.clients} kept-alive clients, {args.seconds:.0f} s a run, "
          f"{os.cpu_count()} cores, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'build':14} {'sessions':>8} {'lists':>6} {'p50 ms':>9} {'p99 ms':>9} "
          f"{'CPU ms/list':>12} {'peak threads':>13} {'load':>6}")
    sessions = Sessions(builds[0][1])
    try:
        for count in counts:
            sessions.grow_to(count)
            for _ in range(args.rounds):
                for name, build in builds:
                    lists, p50, p99, cpu, peak, load = measure(build, sessions, args)
                    print(f"{name:14} {count:>8} {lists:>6} {p50:>9.1f} {p99:>9.1f} {cpu:>12.2f} "
                          f"{peak:>13} {load:>6.2f}", flush=True)
    finally:
        sessions.stop()


if __name__ == "__main__":
    main()
