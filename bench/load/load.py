#!/usr/bin/env python3
"""Load: many sessions printing continuously, each followed by a web reader through the
service's read_frames long poll while a writer types into it.

Each session's child prints numbered lines ("L<n> ...") continuously (bursts of 200 lines,
about 60 KB/s; with --busy as fast as the terminal takes them) and echoes what it is typed
("IN<k>"). With --doorbells each reader also holds its session's doorbell open and reads its
events, as the page does. Every reader checks its stream: frames must join (start == previous next)
unless the frame says gap; numbered lines must follow each other except across a reported gap;
typed lines must arrive once each, in order. Anything else is counted as silent loss or
reordering. Prints one table of figures. Loopback only; ends by itself.

The load runs --repeats times against the same service (fresh sessions each time); the
service's memory is taken idle before the first load and after each load once the service has
been idle for --settle seconds (its idle pool threads end after 10 s). Throughout, a page
stays open on a quiet session of its own, as a person's page does, and keeps one long poll
waiting on the service's pool. With --old-build, a
service of that build runs beside the one of --build and the loads take turns between them, so
that both are measured in one run under the same machine load; the memory table has a column
for each.

    load.py --build BUILD_DIR [--old-build BUILD_DIR] [--sessions 50] [--seconds 20]
            [--repeats 3] [--settle 12] [--busy] [--doorbells]
"""
import argparse
import base64
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CHILD = r"""stty raw -echo
(i=0; pad=................................................; while :; do
  i=$((i+1)); echo "L$i $pad"
  PAUSE
done) &
exec cat
"""
PAUSE = "[ $((i % 200)) -eq 0 ] && sleep 0.2"
QUIET_CHILD = "stty raw -echo; exec cat"


# The service's settled memory after a load, against its memory idle before the first.
GOAL = 1.5


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


class Service:
    """The service of `build` with its files under `root`: its state folder there too, unless
    `state` names another; `options` are added to its command line."""

    def __init__(self, build, root, state=None, options=()):
        assets = os.path.join(root, "assets")
        os.makedirs(assets)
        with open(os.path.join(assets, "index.html"), "w") as f:
            f.write("<!doctype html><title>load</title>")
        self.state = state or os.path.join(root, "state")
        if not state:
            os.mkdir(self.state, 0o700)
        self.session_binary = os.path.join(build, "bin", "qel-terminal")
        self.process = subprocess.Popen(
            [os.path.join(build, "bin", "qel-terminal-desktop"), "--assets", assets,
             "--session-binary", self.session_binary, "--state-dir", self.state,
             "--listen", "127.0.0.1:0", "--disable-vault", *options],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        match = re.match(r"http://([0-9.]+):(\d+)/#([0-9a-fA-F]{64})", line)
        if not match:
            raise SystemExit("service did not start: " + line)
        self.host, self.port, self.capability = match.group(1), int(match.group(2)), match.group(3)

    def connection(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=40)

    def operation(self, connection, session, body):
        payload = json.dumps(body)
        connection.request("POST", f"/api/sessions/{session}", payload, {
            "Host": f"{self.host}:{self.port}",
            "Authorization": "Bearer " + self.capability,
            "Content-Type": "application/json"})
        reply = connection.getresponse()
        data = reply.read()
        if reply.status != 200:
            raise RuntimeError(f"{reply.status}: {data[:200]!r}")
        return json.loads(data)

    def new_session(self, child):
        out = subprocess.run([self.session_binary, "--state-dir", self.state, "new", "--",
                              "/bin/sh", "-c", child], capture_output=True, check=True)
        return out.stdout.decode().strip()

    def stop(self):
        for name in os.listdir(self.state):
            if name.endswith(".sock"):
                subprocess.run([self.session_binary, "--state-dir", self.state, "stop",
                                name[:-5]], capture_output=True)
        self.process.terminate()
        self.process.wait(10)


class Reader(threading.Thread):
    """Follows one session by cursor and checks what it sees."""

    def __init__(self, service, session, stop_at):
        super().__init__(daemon=True)
        self.service, self.session, self.stop_at = service, session, stop_at
        self.cursor = 0
        self.bytes = self.frames = self.polls = self.gaps = 0
        self.skipped_bytes = 0
        self.broken_joins = self.line_faults = 0
        self.latencies = []
        self.last_number = None
        self.typed_seen = []
        self.pending = b""
        self.error = None

    def take_lines(self, data, gap):
        if gap:
            self.pending, self.last_number = b"", None
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for raw in lines:
            line = raw.rstrip(b"\r")
            for piece in re.findall(rb"L(\d+) \.+|IN(\d+)", line):
                if piece[0]:
                    number = int(piece[0])
                    if self.last_number is not None and number != self.last_number + 1:
                        self.line_faults += 1
                    self.last_number = number
                else:
                    self.typed_seen.append(int(piece[1]))

    def run(self):
        connection = self.service.connection()
        try:
            while time.monotonic() < self.stop_at:
                start = time.monotonic()
                reply = self.service.operation(connection, self.session, {
                    "type": "read_frames", "after": self.cursor, "max_bytes": None,
                    "wait_ms": 1000})
                self.latencies.append(time.monotonic() - start)
                self.polls += 1
                if reply.get("type") != "frames":
                    raise RuntimeError("unexpected reply " + json.dumps(reply)[:200])
                for frame in reply["frames"]:
                    data = base64.b64decode(frame["data_b64"])
                    if frame["gap"]:
                        self.gaps += 1
                        self.skipped_bytes += frame["start"] - self.cursor
                    elif frame["start"] != self.cursor:
                        self.broken_joins += 1
                    if frame["next"] != frame["start"] + len(data):
                        self.broken_joins += 1
                    self.take_lines(data, frame["gap"])
                    self.cursor = frame["next"]
                    self.bytes += len(data)
                    self.frames += 1
        except Exception as error:  # noqa: BLE001 - reported in the table
            self.error = repr(error)


class Page(threading.Thread):
    """A page left open on a quiet session: one long poll after another until the service ends."""

    def __init__(self, service):
        super().__init__(daemon=True)
        self.service = service
        self.session = service.new_session(QUIET_CHILD)

    def run(self):
        connection = self.service.connection()
        cursor = 0
        try:
            while True:
                reply = self.service.operation(connection, self.session, {
                    "type": "read_frames", "after": cursor, "max_bytes": None, "wait_ms": 25000})
                for frame in reply.get("frames", []):
                    cursor = frame["next"]
        except Exception:  # noqa: BLE001 - the service has ended
            pass


def masked_text(payload):
    """A client's text frame (masked, as a client must send it)."""
    key = os.urandom(4)
    length = (bytes([0x80 | len(payload)]) if len(payload) < 126 else
              bytes([0x80 | 126]) + struct.pack(">H", len(payload)))
    return bytes([0x81]) + length + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class Doorbell(threading.Thread):
    """Holds one session's doorbell open and reads its events until stop_at."""

    def __init__(self, service, session, stop_at):
        super().__init__(daemon=True)
        self.service, self.session, self.stop_at = service, session, stop_at
        self.error = None

    def run(self):
        address = f"{self.service.host}:{self.service.port}"
        try:
            with socket.create_connection((self.service.host, self.service.port), 10) as sock:
                key = base64.b64encode(os.urandom(16)).decode()
                sock.sendall((f"GET /api/sessions/{self.session}/doorbell HTTP/1.1\r\n"
                              f"Host: {address}\r\nUpgrade: websocket\r\n"
                              f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n").encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = sock.recv(4096)
                    if not chunk:
                        raise RuntimeError("doorbell closed before its upgrade")
                    head += chunk
                if not head.startswith(b"HTTP/1.1 101"):
                    raise RuntimeError("doorbell refused: " + head.split(b"\r\n")[0].decode())
                sock.sendall(masked_text(json.dumps(
                    {"type": "auth", "token": self.service.capability}).encode()))
                sock.sendall(masked_text(b'{"type":"subscribe","after":0}'))
                sock.settimeout(0.5)
                while time.monotonic() < self.stop_at:
                    try:
                        if not sock.recv(65536):
                            break
                    except socket.timeout:
                        pass
        except Exception as error:  # noqa: BLE001 - reported in the table
            self.error = repr(error)


class Writer(threading.Thread):
    """Types numbered lines into one session under a control lease."""

    def __init__(self, service, session, stop_at):
        super().__init__(daemon=True)
        self.service, self.session, self.stop_at = service, session, stop_at
        self.sent = self.acked = 0
        self.error = None

    def run(self):
        connection = self.service.connection()
        try:
            lease = self.service.operation(connection, self.session,
                                           {"type": "acquire", "takeover": True})
            generation = lease["generation"]
            sequence = 0
            while time.monotonic() < self.stop_at - 2:
                sequence += 1
                text = f"IN{sequence}\r".encode()
                answer = self.service.operation(connection, self.session, {
                    "type": "input", "generation": generation, "sequence": sequence,
                    "data": list(text)})
                self.sent += 1
                if answer.get("type") == "ack":
                    self.acked += 1
                time.sleep(0.1)
        except Exception as error:  # noqa: BLE001
            self.error = repr(error)


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def one_load(service, args):
    """One load on fresh sessions; returns the rows of its table and its fault count."""
    child = CHILD.replace("PAUSE", ":" if args.busy else PAUSE)
    sessions = [service.new_session(child) for _ in range(args.sessions)]
    rss_before = rss_kib(service.process.pid)
    stop_at = time.monotonic() + args.seconds
    readers = [Reader(service, s, stop_at + 3) for s in sessions]
    writers = [Writer(service, s, stop_at) for s in sessions]
    doorbells = [Doorbell(service, s, stop_at + 3) for s in sessions] if args.doorbells else []
    started = time.monotonic()
    for thread in readers + writers + doorbells:
        thread.start()
    for thread in readers + writers + doorbells:
        thread.join(args.seconds + 60)
    elapsed = time.monotonic() - started
    rss_after = rss_kib(service.process.pid)
    keeper_rss = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
                if b"keeper" in words and service.state.encode() in words:
                    keeper_rss.append(rss_kib(int(pid)))
            except OSError:
                pass

    total_bytes = sum(r.bytes for r in readers)
    latencies = [l for r in readers for l in r.latencies]
    typed_lost = typed_disorder = 0
    for reader, writer in zip(readers, writers):
        seen = reader.typed_seen
        if seen != sorted(seen) or len(set(seen)) != len(seen):
            typed_disorder += 1
        # Typed lines that fall in a reported gap are excused; others are lost.
        if reader.gaps == 0:
            typed_lost += len(set(range(1, writer.acked + 1)) - set(seen))
    errors = [x.error for x in readers + writers + doorbells if x.error]

    rows = [
        ("sessions / readers / writers", f"{args.sessions} / {len(readers)} / {len(writers)}"),
        ("run time", f"{elapsed:.1f} s"),
        ("bytes read through read_frames", f"{total_bytes / 1e6:.1f} MB "
                                           f"({total_bytes / 1e6 / elapsed:.1f} MB/s)"),
        ("frames / long polls", f"{sum(r.frames for r in readers)} / "
                                f"{sum(r.polls for r in readers)}"),
        ("read_frames latency p50 / p99 / max",
         f"{percentile(latencies, .5) * 1000:.1f} / {percentile(latencies, .99) * 1000:.1f} / "
         f"{max(latencies or [0]) * 1000:.1f} ms"),
        ("gaps reported (readers with a gap)",
         f"{sum(r.gaps for r in readers)} ({sum(1 for r in readers if r.gaps)}), "
         f"{sum(r.skipped_bytes for r in readers) / 1e6:.1f} MB skipped"),
        ("frames that did not join (silent loss)", str(sum(r.broken_joins for r in readers))),
        ("numbered lines out of sequence without a gap",
         str(sum(r.line_faults for r in readers))),
        ("inputs sent / acknowledged", f"{sum(w.sent for w in writers)} / "
                                       f"{sum(w.acked for w in writers)}"),
        ("typed lines lost (readers without gaps) / sessions with typed lines out of order",
         f"{typed_lost} / {typed_disorder}"),
        ("service RSS before / at the end of the load", f"{rss_before} / {rss_after} KiB"),
        ("keeper RSS median / max", f"{percentile(keeper_rss, .5)} / {max(keeper_rss or [0])} KiB"),
        ("errors", "; ".join(errors[:3]) if errors else "none"),
    ]
    faults = (sum(r.broken_joins + r.line_faults for r in readers) + typed_lost +
              typed_disorder + len(errors))
    for session in sessions:
        subprocess.run([service.session_binary, "--state-dir", service.state, "stop", session],
                       capture_output=True)
    return rows, faults


def print_rows(rows):
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"{name.ljust(width)}  {value}")


def memory_rows(idle, settled):
    """The memory measures of one service, in MiB, and the goal of each."""
    rows = [("idle before the first load", f"{idle / 1024:.1f} MiB", "")]
    for number, value in enumerate(settled, 1):
        rows.append((f"after load {number}, settled", f"{value / 1024:.1f} MiB "
                     f"({value / idle:.2f}x)", f"<= {GOAL}x its idle"))
    growth = settled[-1] - settled[0] if settled else 0
    rows.append((f"growth from load 1 to load {len(settled)}", f"{growth / 1024:+.1f} MiB",
                 "none (<= +1 MiB)"))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--old-build")
    parser.add_argument("--sessions", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--settle", type=float, default=12)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--doorbells", action="store_true")
    args = parser.parse_args()
    builds = [("new", args.build)] + ([("old", args.old_build)] if args.old_build else [])
    root = tempfile.mkdtemp(prefix="qel-load-")
    services = {}
    try:
        for name, build in builds:
            os.mkdir(os.path.join(root, name))
            services[name] = Service(os.path.abspath(build), os.path.join(root, name))
            Page(services[name]).start()
        time.sleep(1)
        idle = {name: rss_kib(service.process.pid) for name, service in services.items()}
        settled = {name: [] for name in services}
        loads = []
        faults = 0
        # The old build goes first in each turn, so that any drift of the machine's load
        # over a turn counts against the new one.
        order = sorted(services, reverse=True)
        for repeat in range(args.repeats):
            for name in order:
                rows, found = one_load(services[name], args)
                faults += found
                time.sleep(args.settle)
                settled[name].append(rss_kib(services[name].process.pid))
                loads.append(os.getloadavg()[0])
                print(f"{name} build ({dict(builds)[name]}), load {repeat + 1} of "
                      f"{args.repeats}, load average {loads[-1]:.2f}")
                print_rows(rows)
                print()
        print(f"service memory (VmRSS), {args.sessions} {'busy ' if args.busy else ''}sessions "
              f"{'with doorbells ' if args.doorbells else ''}x {args.seconds:.0f} s, "
              f"{args.repeats} loads, settled {args.settle:.0f} s after each; "
              f"load average after each load {' '.join(f'{x:.1f}' for x in loads)}, "
              f"now {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        columns = {name: memory_rows(idle[name], settled[name]) for name in order}
        header = ["measure"] + [f"{name} build" for name in order] + ["goal"]
        table = [header, ["---"] * len(header)]
        for index, (measure, _, goal) in enumerate(columns[order[0]]):
            table.append([measure] + [columns[name][index][1] for name in order] + [goal])
        widths = [max(len(row[i]) for row in table) for i in range(len(header))]
        for row in table:
            print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")
        within = all(value <= GOAL * idle["new"] for value in settled["new"])
        return 1 if faults or not within else 0
    finally:
        for service in services.values():
            service.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
