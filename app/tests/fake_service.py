#!/usr/bin/env python3
"""A stand-in for qel-terminal-desktop in the application's window tests. It speaks only what
the application relies on: long options, one address line on stdout, SIGTERM to end. It
records how it was started, serves the fixture pages with the service's security headers,
logs every request and every line a page posts to /__log.

Environment: QEL_FAKE_HOLD (paths, separated by commas, whose answers wait until the test has
made the file "release" in the records folder), QEL_FAKE_RECORD (folder for its records),
QEL_FAKE_MODE:
  normal      the line in one write
  split       the line in two writes 300 ms apart
  late        the line at once, but the port accepts connections only once the test has
              made the file "serve" in the records folder
  wrong       a first line that is not a loopback address, then a good one
  silent      no line at all
  exit        exits before printing anything
  exit-later  the line, then exits after 2 s
"""
import http.server
import json
import os
import signal
import socket
import sys
import threading
import time

RECORD = os.environ["QEL_FAKE_RECORD"]
MODE = os.environ.get("QEL_FAKE_MODE", "normal")
HOLD = set(filter(None, os.environ.get("QEL_FAKE_HOLD", "").split(",")))
PAGES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0]))),
                     "share", "qel-terminal", "web")
HEADERS = [
    ("Cache-Control", "no-store"),
    ("Referrer-Policy", "no-referrer"),
    ("X-Content-Type-Options", "nosniff"),
    ("Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
     "data:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri "
     "'none'; form-action 'none'"),
]
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript",
         ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png"}
CAPABILITY = "0123456789abcdef" * 4


def descriptor(number):
    try:
        return os.readlink(f"/proc/self/fd/{number}")
    except OSError:
        return None


def record_start():
    # Listed before Python opens anything of its own; the listing's own descriptor is closed
    # again by the time its target is read, and left out.
    numbers = sorted(int(n) for n in os.listdir("/proc/self/fd"))
    record = {
        "argv": sys.argv[1:],
        "cwd": os.getcwd(),
        "environ": dict(os.environ),
        "descriptors": {str(n): descriptor(n) for n in numbers if descriptor(n) is not None},
        "pid": os.getpid(),
    }
    with open(os.path.join(RECORD, "start.json"), "w") as out:
        json.dump(record, out)


def append(name, line):
    with open(os.path.join(RECORD, name), "a") as out:
        out.write(line + "\n")


def on_term(number, frame):
    append("signals", "SIGTERM")
    os._exit(0)


class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="text/plain"):
        self.send_response(status)
        for name, value in HEADERS:
            self.send_header(name, value)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def note_authorised(self, method):
        if self.path.startswith("/api/") and self.headers.get("Authorization", "").startswith("Bearer "):
            append("authorised", f"{time.time()} {method} {self.path}")

    def do_GET(self):
        append("requests", "GET " + self.path)
        self.note_authorised("GET")
        path = self.path.split("?")[0]
        while path in HOLD and not os.path.exists(f"{RECORD}/release"):
            time.sleep(0.05)
        if path == "/":
            path = "/index.html"
        file = os.path.realpath(os.path.join(PAGES, path.lstrip("/")))
        if not file.startswith(os.path.realpath(PAGES) + "/") or not os.path.isfile(file):
            return self.reply(404, b"not found")
        with open(file, "rb") as source:
            self.reply(200, source.read(), TYPES.get(os.path.splitext(file)[1], "application/octet-stream"))

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/__log":
            append("page.log", body.decode("utf-8", "replace"))
            append("page.times", f"{time.time()} " + body.decode("utf-8", "replace"))
            return self.reply(200, b"")
        append("requests", "POST " + self.path)
        self.note_authorised("POST")
        self.reply(404, b"not found")


def serve(listener):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages, bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    listener.listen(64)
    server.serve_forever()


def serve_when_told(listener):
    while not os.path.exists(f"{RECORD}/serve"):
        time.sleep(0.05)
    serve(listener)


def write_line(text):
    os.write(1, text.encode())


def main():
    record_start()
    signal.signal(signal.SIGTERM, on_term)
    if MODE == "exit":
        sys.exit(1)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    line = f"http://127.0.0.1:{port}/#{CAPABILITY}\n"
    # The serving thread never takes SIGTERM: one it took would leave the main thread in pause(),
    # where Python never runs the handler, and the fake would neither record nor end.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    if MODE == "late":
        threading.Thread(target=serve_when_told, args=(listener,), daemon=True).start()
    else:
        threading.Thread(target=serve, args=(listener,), daemon=True).start()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    if MODE == "split":
        write_line(line[:19])
        time.sleep(0.3)
        write_line(line[19:])
    elif MODE == "wrong":
        write_line(f"http://10.1.2.3:{port}/#{CAPABILITY}\n")
        time.sleep(0.3)
        write_line(line)
    elif MODE != "silent":
        write_line(line)
    append("events", f"printed {time.time()}" if MODE != "silent" else "silent")
    if MODE == "exit-later":
        time.sleep(2.0)
        append("events", "exiting")
        os._exit(0)
    while True:
        signal.pause()


main()
