#!/usr/bin/env python3
"""Memory after bursts: the service's resident memory idle, with a burst of connections open,
and settled after it, against the goal of 1.5 times idle.

Each row starts a fresh service (of --build, and of --old-build beside it, the two taking
turns row by row so that both meet the same machine load), lets its start-up settle, takes its
idle memory (VmRSS of /proc/PID/status, and Pss_Anon of smaps_rollup), runs one burst and reads
the memory again --settle seconds after the burst's end (longer than the pool's idle threads
live), and how long it took to come within the goal, if it did.

Bursts of the owner's account ask the blocking pool for nothing: every connection is opened at
once, sent a head of --pad bytes of padding and ended in one of eight ways (reset or half-closed
mid-head, refused by the boundary with 401, 405 then reset, 400 for a malformed head, 431 for a
head too large, closed without a byte, a doorbell upgrade never proven). "waves" repeats a burst
of 500 every second for --seconds. "mixed" (root only) runs three other accounts for --seconds:
one that opens and drops connections as fast as it can, one that holds 500 idle connections,
one that sends silent doorbell upgrades, while the owner asks GET /api/sessions (on the pool).

    burst.py --build BUILD_DIR [--old-build BUILD_DIR] [--pad 12000] [--settle 15]
             [--seconds 20] [ROW ...]       rows: owner-2000 owner-4000 owner-small-2000 waves mixed
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

GOAL = 1.5
DOORBELL = "/api/sessions/0123456789abcdef0123456789abcdef/doorbell"
ENDINGS = ["reset mid-head", "half-closed mid-head", "401", "405 then reset", "400", "431",
           "no byte", "upgrade never proven"]


def proc_kib(pid, file, field):
    """A figure in KiB of /proc/PID/<file>, such as VmRSS of status."""
    with open(f"/proc/{pid}/{file}") as lines:
        for line in lines:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def rss_kib(pid):
    return proc_kib(pid, "status", "VmRSS")


def pss_anon_kib(pid):
    return proc_kib(pid, "smaps_rollup", "Pss_Anon")


class Service:
    def __init__(self, build):
        self.root = tempfile.mkdtemp(prefix="qel-burst-")
        assets = os.path.join(self.root, "assets")
        os.makedirs(assets)
        with open(os.path.join(assets, "index.html"), "w") as f:
            f.write("<!doctype html><title>burst</title>")
        state = os.path.join(self.root, "state")
        os.mkdir(state, 0o700)
        self.process = subprocess.Popen(
            [os.path.join(build, "bin", "qel-terminal-desktop"), "--assets", assets,
             "--session-binary", os.path.join(build, "bin", "qel-terminal"), "--state-dir", state,
             "--listen", "127.0.0.1:0", "--disable-vault"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        match = re.match(r"http://([0-9.]+):(\d+)/#([0-9a-fA-F]{64})", line)
        if not match:
            raise SystemExit("service did not start: " + line)
        self.host = f"{match.group(1)}:{match.group(2)}"
        self.port, self.capability = int(match.group(2)), match.group(3)
        self.pid = self.process.pid

    def settled_idle(self):
        """Its memory once start-up has settled: a reading that a second later has not grown."""
        last = rss_kib(self.pid)
        for _ in range(20):
            time.sleep(1)
            now = rss_kib(self.pid)
            if now <= last:
                return now
            last = now
        return last

    def head(self, method, target, bearer):
        return (f"{method} {target} HTTP/1.1\r\nHost: {self.host}\r\n" +
                (f"Authorization: Bearer {self.capability}\r\n" if bearer else ""))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.root, ignore_errors=True)


def reply_status(sock, deadline):
    head = b""
    while b"\r\n\r\n" not in head:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(4096)
        except OSError:
            return 0
        if not chunk:
            return 0
        head += chunk
    return int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0


def owner_burst(service, count, pad):
    """Opens `count` connections at once, each ending one of the eight ways; returns the memory
    with all of them open."""
    padding = f"X-Pad: {'a' * pad}\r\n"
    upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    openings = [
        (service.head("GET", "/api/sessions", True) + padding, False),
        (service.head("GET", "/api/sessions", True) + padding, False),
        (service.head("GET", "/api/sessions", False) + padding + "\r\n", True),
        (service.head("PUT", "/api/sessions", True) + padding + "\r\n", True),
        (service.head("GET", "/api/sessions", True) + padding + "no colon here\r\n\r\n", True),
        (service.head("GET", "/api/sessions", True) + padding + f"X-More: {'b' * 17000}\r\n\r\n",
         True),
        ("", False),
        (service.head("GET", DOORBELL, False) + padding + upgrade, True),
    ]
    connections = []
    for i in range(count):
        kind = i % len(openings)
        sock = socket.create_connection(("127.0.0.1", service.port))
        if openings[kind][0]:
            sock.sendall(openings[kind][0].encode())
        connections.append((kind, sock))
    deadline = time.monotonic() + 60
    for kind, sock in connections:
        if openings[kind][1]:
            reply_status(sock, deadline)
    during = rss_kib(service.pid)
    for kind, sock in connections:
        if kind in (0, 3):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif kind == 1:
            sock.shutdown(socket.SHUT_WR)
        sock.close()
    return during


def waves(service, seconds, pad):
    most = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        most = max(most, owner_burst(service, 500, pad))
        time.sleep(max(0, 1 - (time.monotonic() - started)))
    return most


def as_account(uid, body):
    """Runs `body` in a child process of another account; returns its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(uid)
            os.setuid(uid)
            body()
        finally:
            os._exit(0)
    return pid


def mixed(service, seconds):
    end = time.monotonic() + seconds

    def churn():
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", service.port), timeout=2).close()
            except OSError:
                pass

    def idle():
        held = []
        while time.monotonic() < end:
            try:
                while len(held) < 500:
                    held.append(socket.create_connection(("127.0.0.1", service.port), timeout=2))
            except OSError:
                pass
            time.sleep(0.2)
            held = [s for s in held if s.fileno() >= 0]

    def upgrades():
        request = (service.head("GET", DOORBELL, False) +
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()
        held = []
        while time.monotonic() < end:
            try:
                sock = socket.create_connection(("127.0.0.1", service.port), timeout=2)
                sock.sendall(request)
                held.append(sock)
            except OSError:
                pass
            held = held[-300:]
            time.sleep(0.002)

    children = [as_account(65534 - i, body) for i, body in enumerate([churn, idle, upgrades])]
    most = 0
    request = (service.head("GET", "/api/sessions", True) + "\r\n").encode()
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
                sock.sendall(request)
                reply_status(sock, time.monotonic() + 5)
        except OSError:
            pass
        most = max(most, rss_kib(service.pid))
        time.sleep(0.05)
    for child in children:
        os.waitpid(child, 0)
    return most


def measure(build, row, args):
    service = Service(build)
    try:
        idle = service.settled_idle()
        idle_pss = pss_anon_kib(service.pid)
        if row.startswith("owner-"):
            count = int(row.rsplit("-", 1)[1])
            during = owner_burst(service, count, 10 if "small" in row else args.pad)
        elif row == "waves":
            during = waves(service, args.seconds, args.pad)
        else:
            during = mixed(service, args.seconds)
        ended = time.monotonic()
        within = None
        while time.monotonic() - ended < args.settle:
            if within is None and rss_kib(service.pid) <= GOAL * idle:
                within = time.monotonic() - ended
            time.sleep(0.2)
        after = rss_kib(service.pid)
        return idle, idle_pss, during, after, pss_anon_kib(service.pid), within
    finally:
        service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--old-build")
    parser.add_argument("--pad", type=int, default=12000)
    parser.add_argument("--settle", type=float, default=15)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("rows", nargs="*",
                        default=["owner-small-2000", "owner-2000", "owner-4000", "waves", "mixed"])
    args = parser.parse_args()
    if "mixed" in args.rows and os.geteuid() != 0:
        args.rows.remove("mixed")
        print("mixed: left out (other accounts need root)")
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    builds = [("new", args.build)] + ([("old", args.old_build)] if args.old_build else [])
    print(f"qel-terminal-desktop memory after bursts (VmRSS KiB; Pss_Anon KiB in brackets), "
          f"settled {args.settle:.0f} s after each burst; goal {GOAL}x idle; {os.cpu_count()} "
          f"cores, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'row':18} {'build':5} {'idle':>15} {'burst open':>11} {'settled':>15} "
          f"{'x idle':>7} {'within goal':>12}")
    for row in args.rows:
        # The old build goes first in each turn, so that any drift of the load favours neither.
        for name, build in reversed(builds):
            idle, idle_pss, during, after, after_pss, within = measure(build, row, args)
            print(f"{row:18} {name:5} {idle:7} [{idle_pss:5}] {during:11} {after:7} "
                  f"[{after_pss:5}] {after / idle:6.2f}x "
                  f"{'after %.1f s' % within if within is not None else 'never':>12}",
                  flush=True)
    print(f"load average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    sys.exit(main())
