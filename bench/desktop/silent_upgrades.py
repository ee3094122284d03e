#!/usr/bin/env python3
"""GET /api/sessions with the capability, timed alone and while silent WebSocket upgrades (no
first message, so no capability) are held against the service; with the service's thread
count and the machine's load average. Build with -DCMAKE_BUILD_TYPE=RelWithDebInfo first.

    bench/desktop/silent_upgrades.py BUILD_DIR [--upgrades 2000] [--requests 200]
"""
import argparse
import multiprocessing
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time

DOORBELL = "/api/sessions/0123456789abcdef0123456789abcdef/doorbell"


def threads(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def head_of(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def timed_get(host, port, capability, path):
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {capability}"
               "\r\nConnection: close\r\n\r\n").encode()
    start = time.perf_counter()
    with socket.create_connection((host, port), timeout=10) as sock:
        sock.sendall(request)
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    took = (time.perf_counter() - start) * 1000
    if not reply.startswith(b"HTTP/1.1 200"):
        raise SystemExit("GET %s: %r" % (path, reply[:200]))
    return took


# Keeps `count` silent upgrades open until `stop`: a round opens them all and reads their
# replies; upgraded ones stay open until the service ends them, refused ones are replaced in
# the next round. `ready` is set after the first round.
def attack(host, port, count, ready, stop, tallies):
    upgrade = (f"GET {DOORBELL} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()
    statuses, rounds, upgraded = {}, 0, []
    while not stop.is_set():
        fresh = []
        for _ in range(count - len(upgraded)):
            sock = socket.create_connection((host, port), timeout=10)
            sock.sendall(upgrade)
            fresh.append(sock)
        for sock in fresh:
            status = head_of(sock, 10)[9:12].decode() or "none"
            statuses[status] = statuses.get(status, 0) + 1
            if status == "101":
                upgraded.append(sock)
            else:
                sock.close()
        still = []
        for sock in upgraded:
            sock.setblocking(False)
            try:
                ended = sock.recv(1, socket.MSG_PEEK) == b""
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            sock.setblocking(True)
            if ended:
                sock.close()
            else:
                still.append(sock)
        upgraded = still
        rounds += 1
        ready.set()
    for sock in upgraded:
        sock.close()
    tallies.put((statuses, rounds))


def figures(label, times):
    times = sorted(times)
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print(f"{label:<44} n {len(times):4d}  p50 {pick(0.5):7.2f} ms  p99 {pick(0.99):7.2f} ms"
          f"  max {times[-1]:7.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--upgrades", type=int, default=2000)
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="qel-silent-upgrades-")
    os.chmod(work, 0o700)
    service = None
    try:
        assets = os.path.join(work, "assets")
        state = os.path.join(work, "state")
        os.mkdir(assets)
        os.mkdir(state, 0o700)
        with open(os.path.join(assets, "index.html"), "w") as page:
            page.write("<!doctype html><title>QEL</title>")
        service = subprocess.Popen(
            [os.path.join(args.build, "bin", "qel-terminal-desktop"), "--assets", assets,
             "--session-binary", os.path.join(args.build, "bin", "qel-terminal"),
             "--state-dir", state, "--disable-vault"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        line = service.stdout.readline().decode()
        match = re.match(r"http://([0-9.]+):(\d+)/#([0-9a-fA-F]{64})", line)
        if not match:
            raise SystemExit("the service printed no address line: " + line)
        host, port, capability = match.group(1), int(match.group(2)), match.group(3)

        with open("/proc/loadavg") as loadavg:
            load = " ".join(loadavg.read().split()[:3])
        print(f"== GET /api/sessions beside {args.upgrades} silent upgrades; {os.cpu_count()} "
              f"cores, load average {load}")
        for _ in range(10):
            timed_get(host, port, capability, "/api/sessions")
        before = threads(service.pid)
        figures("alone", [timed_get(host, port, capability, "/api/sessions")
                          for _ in range(args.requests)])

        ready, stop = multiprocessing.Event(), multiprocessing.Event()
        tallies = multiprocessing.Queue()
        attacker = multiprocessing.Process(
            target=attack, args=(host, port, args.upgrades, ready, stop, tallies))
        attacker.start()
        ready.wait()
        during_threads = threads(service.pid)
        during = [timed_get(host, port, capability, "/api/sessions") for _ in range(args.requests)]
        during_threads = max(during_threads, threads(service.pid))
        stop.set()
        statuses, rounds = tallies.get()
        attacker.join()
        figures(f"while {args.upgrades} upgrades are kept open", during)
        print(f"upgrade replies over {rounds} rounds {statuses}; service threads {before} before, "
              f"at most {during_threads} meanwhile")
    finally:
        if service:
            service.kill()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
