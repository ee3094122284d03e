#!/usr/bin/env python3
"""Load: many sessions printing continuously, each followed by a web reader through the
service's read_frames long poll while a writer types into it.

Each session's child prints numbered lines ("L<n> ...") continuously (bursts of 200 lines,
about 60 KB/s) and echoes what it is typed ("IN<k>"). Every reader checks its stream: frames must join (start == previous next)
unless the frame says gap; numbered lines must follow each other except across a reported gap;
typed lines must arrive once each, in order. Anything else is counted as silent loss or
reordering. Prints one table of figures. Loopback only; ends by itself.

The load runs --repeats times against the same service (fresh sessions each time); the
service's memory is taken idle before the first load and after each load once the service has
been idle for --settle seconds (its idle pool threads end after 10 s).

    load.py --build BUILD_DIR [--sessions 50] [--seconds 20] [--repeats 3] [--settle 12]
"""
import argparse
import base64
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CHILD = r"""stty raw -echo
(i=0; pad=................................................; while :; do
  i=$((i+1)); echo "L$i $pad"
  [ $((i % 200)) -eq 0 ] && sleep 0.2
done) &
exec cat
"""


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
    def __init__(self, build, root):
        assets = os.path.join(root, "assets")
        os.makedirs(assets)
        with open(os.path.join(assets, "index.html"), "w") as f:
            f.write("<!doctype html><title>load</title>")
        self.state = os.path.join(root, "state")
        os.mkdir(self.state, 0o700)
        self.session_binary = os.path.join(build, "bin", "qel-terminal")
        self.process = subprocess.Popen(
            [os.path.join(build, "bin", "qel-terminal-desktop"), "--assets", assets,
             "--session-binary", self.session_binary, "--state-dir", self.state,
             "--listen", "127.0.0.1:0", "--disable-vault"],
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

    def new_session(self):
        out = subprocess.run([self.session_binary, "--state-dir", self.state, "new", "--",
                              "/bin/sh", "-c", CHILD], capture_output=True, check=True)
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
    sessions = [service.new_session() for _ in range(args.sessions)]
    rss_before = rss_kib(service.process.pid)
    stop_at = time.monotonic() + args.seconds
    readers = [Reader(service, s, stop_at + 3) for s in sessions]
    writers = [Writer(service, s, stop_at) for s in sessions]
    started = time.monotonic()
    for thread in readers + writers:
        thread.start()
    for thread in readers + writers:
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
    errors = [x.error for x in readers + writers if x.error]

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--sessions", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--settle", type=float, default=12)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qel-load-")
    service = Service(os.path.abspath(args.build), root)
    try:
        time.sleep(1)
        idle = rss_kib(service.process.pid)
        settled = []
        faults = 0
        for repeat in range(args.repeats):
            rows, found = one_load(service, args)
            faults += found
            time.sleep(args.settle)
            settled.append(rss_kib(service.process.pid))
            print(f"load {repeat + 1} of {args.repeats}, load average {os.getloadavg()[0]:.2f}")
            print_rows(rows)
            print()
        goal = 2 * idle
        growth = settled[-1] - settled[0] if settled else 0
        print(f"service memory (VmRSS), {args.sessions} sessions x {args.seconds:.0f} s, "
              f"{args.repeats} loads, settled {args.settle:.0f} s after each; "
              f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        table = [("measure", "result", "goal"), ("---", "---", "---"),
                 ("idle before the first load", f"{idle / 1024:.1f} MB", "")]
        for number, value in enumerate(settled, 1):
            table.append((f"after load {number}, settled", f"{value / 1024:.1f} MB",
                          f"<= {goal / 1024:.1f} MB (2x idle)"))
        table.append(("growth from load 1 to load " + str(len(settled)),
                      f"{growth / 1024:+.1f} MB", "none (<= +1 MB)"))
        for row in table:
            print(f"| {row[0]:<34} | {row[1]:<12} | {row[2]:<22} |")
        return 1 if faults else 0
    finally:
        service.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
