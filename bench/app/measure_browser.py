#!/usr/bin/env python3
"""The browser pane of QELTerminal (a test-hooks build, see bench/app/run) against two plain
WebKitGTK views in a GtkStack (plain_webkit_tabs), in one run, medians of N, rounds
interleaved so both see the same machine:
- a switch between two live tabs, to the end of the next painted frame of the window;
- a page of 40 resources (30 images, 5 style sheets, 5 scripts, none cacheable): its load
  event end from its navigation start, the pane's through the network guard;
- start-up with 200 saved tabs beside none: launch to the restored tabs and to the workspace
  page's first logged line (its script running), and the web processes the application runs.
One fixture server on 127.0.0.1 serves both: the plain views directly, the pane through the
guard (its test hosts table maps fixture.example to a public address, its test upstream is
this server)."""
import http.server
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

BUILD = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2])
os.environ["QEL_BUILD_DIR"] = BUILD
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "tests"))
import window_test  # noqa: E402
from measure import descendants  # noqa: E402

APP_ID = "org.qel.terminal"
SCRATCH = tempfile.mkdtemp(prefix="measure-browser-")


def png(size=64):
    """A valid PNG of size × size with varied pixels (about 12 KiB)."""
    rows = b"".join(b"\0" + bytes((x * 7 + y * 13 + (x * y) % 251) % 256 for x in range(size * 3))
                    for y in range(size))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))


IMAGE = png()


def forty_resources(query):
    images = "".join(f"<img src='/res/{i}.png?{query}' width=64 height=64>" for i in range(30))
    sheets = "".join(f"<link rel=stylesheet href='/res/{i}.css?{query}'>" for i in range(5))
    scripts = "".join(f"<script src='/res/{i}.js?{query}'></script>" for i in range(5))
    return f"<!doctype html><title>Forty</title>{sheets}<h1>Forty resources</h1>{images}{scripts}"


def tab_page(name):
    rows = "".join(f"<p style='color:hsl({i * 37 % 360},60%,35%)'>Row {i} of tab {name}: some text to lay out "
                   f"and paint.</p>" for i in range(60))
    return f"<!doctype html><title>Tab {name}</title><h1>Tab {name}</h1>{rows}"


class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: without this, a kept-alive connection waits
    # for the client's delayed acknowledgement on every answer.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path.startswith("/res/") and path.endswith(".png"):
            body, kind = IMAGE, "image/png"
        elif path.startswith("/res/") and path.endswith(".css"):
            body, kind = f"h{path[5]}{{margin:4px}}".encode(), "text/css"
        elif path.startswith("/res/") and path.endswith(".js"):
            body, kind = f"window.loaded{path[5]}=1;".encode(), "text/javascript"
        elif path == "/forty":
            body, kind = forty_resources(query).encode(), "text/html"
        else:
            body, kind = tab_page(path.rsplit("/", 1)[-1]).encode(), "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class Fixture(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def command(text):
    result = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/org/qel/terminal",
                             "--method", "org.gtk.Actions.Activate", "browser-test", f"[<'{text}'>]", "{}"],
                            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=window_test.DESKTOP.bus_address),
                            capture_output=True, text=True, timeout=20)
    return result.returncode == 0


def state(bundle):
    path = f"{bundle.root}/pane-state.json"
    if os.path.exists(path):
        os.unlink(path)
    if not command(f"state:{path}"):
        return None
    text = window_test.wait_for(lambda: window_test.read(path), 10, 0.01)
    return json.loads(text) if text else None


def wait_state(bundle, predicate, timeout=30):
    found = window_test.wait_for(lambda: (lambda s: s if s and predicate(s) else None)(state(bundle)), timeout, 0.02)
    if not found:
        raise RuntimeError(f"pane never reached the state: {state(bundle)}")
    return found


def timed(bundle, verb):
    path = f"{bundle.root}/timed"
    if os.path.exists(path):
        os.unlink(path)
    command(f"timed:{path}:{verb}")
    return float(window_test.wait_for(lambda: window_test.read(path), 10, 0.005))


def start_application(port, tabs_file=None):
    bundle = window_test.Bundle()
    env = {"XDG_DATA_HOME": f"{bundle.home}/.local/share",
           "QEL_TEST_BROWSER_HOSTS": json.dumps({"fixture.example": ["93.184.216.34"]}),
           "QEL_TEST_BROWSER_UPSTREAM": str(port)}
    if tabs_file:
        folder = f"{bundle.home}/.local/share/qel-terminal/{APP_ID}"
        os.makedirs(folder, mode=0o700)
        with open(f"{folder}/browser-tabs.json", "w") as out:
            out.write(tabs_file)
    start = time.time()
    bundle.start(extra_env=env)
    return bundle, start


def open_in_pane(bundle, url):
    command(f"type:{url}")
    command("press:go")
    wait_state(bundle, lambda s: s["uri"] == url and not s["loading"])


def web_processes(pid):
    names = []
    for child in descendants(pid):
        try:
            names.append(open(f"/proc/{child}/comm").read().strip())
        except OSError:
            pass
    return sum(1 for name in names if name.startswith("WebKitWebProces"))  # comm keeps 15 bytes


class Plain:
    def __init__(self, port):
        base = f"http://127.0.0.1:{port}"
        self.base = base
        # Removed at the end of the run, not when the program exits: WebKit's network process may
        # still write to it a moment later.
        self.profile = tempfile.mkdtemp(prefix="plain-webkit-", dir=SCRATCH)
        env = dict(window_test.DESKTOP.environ(self.profile), GSK_RENDERER="cairo",
                   WEBKIT_DISABLE_DMABUF_RENDERER="1", LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1")
        self.process = subprocess.Popen([f"{BUILD}/benchmarks/plain_webkit_tabs", f"{base}/tab/a", f"{base}/tab/b",
                                         self.profile],
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        assert self.ask(None) == "ready"

    def ask(self, line):
        if line:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


def switch_and_load(port):
    """Tab switches and the 40-resource page, interleaved between the pane and the plain views."""
    bundle, _ = start_application(port)
    plain = Plain(port)
    try:
        wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        # The pane shown over the workspace, then in its own window of the main window's size
        # less 30 on every side.
        window = bundle.window()
        bundle.wait_line("page.log", "handler function")
        bundle.keys(window, "F4")
        wait_state(bundle, lambda s: s["visible"])
        command("press:detach")
        wait_state(bundle, lambda s: s["detached"])
        open_in_pane(bundle, "http://fixture.example/tab/a")
        command("press:new")
        wait_state(bundle, lambda s: len(s["tabs"]) == 2)
        open_in_pane(bundle, "http://fixture.example/tab/b")
        time.sleep(1.0)
        switches, loads = ([], []), ([], [])
        for round in range(ROUNDS + 1):  # the first round warms up and is not counted
            app_switch = timed(bundle, f"select:{round % 2}")
            time.sleep(0.3)
            plain_switch = float(plain.ask("switch"))
            time.sleep(0.3)
            url = f"http://fixture.example/forty?r={round}"
            # Nothing asks the pane anything while the page loads (each question is a D-Bus call
            # and a state file written on its main thread), as nothing asks the plain view.
            command(f"type:{url}")
            command("press:go")
            time.sleep(0.5)
            wait_state(bundle, lambda s: s["uri"] == url and not s["loading"])
            command('eval:String(performance.getEntriesByType("navigation")[0].loadEventEnd)')
            answer = wait_state(bundle, lambda s: s["answer"] != "")["answer"]
            plain_load = float(plain.ask(f"load {plain.base}/forty?r={round}"))
            if round:
                switches[0].append(app_switch)
                switches[1].append(plain_switch)
                loads[0].append(float(answer))
                loads[1].append(plain_load)
            time.sleep(0.3)
        return switches, loads
    finally:
        plain.close()
        bundle.stop()
        subprocess.run(["rm", "-rf", bundle.root])


def saved_tabs(count):
    ids = ["00000000-0000-4000-8000-%012d" % i for i in range(count)]
    return json.dumps({"schema": 1, "selected": ids[-1],
                       "tabs": [{"id": i, "url": f"http://fixture.example/tab/{n}", "title": f"Tab {n}",
                                 "keepAwake": False} for n, i in enumerate(ids)]}, separators=(",", ":"))


def start_up(port, tabs_file, tabs):
    """Launch to the restored tabs and to the workspace page's script; web processes."""
    bundle, start = start_application(port, tabs_file)
    try:
        restored = wait_state(bundle, lambda s: s["restored_at"] and len(s["tabs"]) == tabs)["restored_at"] / 1e6
        live = window_test.wait_for(lambda: [l for l in bundle.lines("page.times") if " loaded " in l], 30)
        first_call = float(live[0].split()[0])
        time.sleep(2.0)  # the selected tab's page and any late web process
        processes = web_processes(bundle.process.pid)
        return (restored - start) * 1000, (first_call - start) * 1000, processes
    finally:
        bundle.stop()
        subprocess.run(["rm", "-rf", bundle.root])


def main():
    fixture = Fixture(("127.0.0.1", 0), Pages)
    threading.Thread(target=fixture.serve_forever, daemon=True).start()
    port = fixture.server_address[1]
    window_test.setUpModule()
    try:
        switches, loads = switch_and_load(port)
        loads_taken = open("/proc/loadavg").read().split()[:3]
        none, many = [], []
        many_file = saved_tabs(200)
        for _ in range(ROUNDS):
            none.append(start_up(port, None, 1))
            many.append(start_up(port, many_file, 200))
        starts_taken = open("/proc/loadavg").read().split()[:3]
    finally:
        window_test.tearDownModule()
        fixture.shutdown()
        shutil.rmtree(SCRATCH, ignore_errors=True)
    median = statistics.median
    print(f"browser pane, medians of {ROUNDS}")
    print(f"load average {' '.join(loads_taken)} (after the switches and pages)")
    print(f"{'measure':<44}{'pane':>10}{'plain':>10}{'difference':>12}{'goal':>20}")
    app, plain = median(switches[0]), median(switches[1])
    print(f"{'switch between two live tabs (ms)':<44}{app:>10.1f}{plain:>10.1f}{app - plain:>+12.1f}"
          f"{'<= plain + 10 ms':>20}")
    app, plain = median(loads[0]), median(loads[1])
    print(f"{'40-resource page, load event end (ms)':<44}{app:>10.1f}{plain:>10.1f}"
          f"{(app / plain - 1) * 100:>+11.0f}%{'<= plain + 15%':>20}")
    print(f"load average {' '.join(starts_taken)} (after the start-ups)")
    print(f"{'start-up':<44}{'200 tabs':>10}{'none':>10}{'difference':>12}{'goal':>20}")
    for index, title in ((0, "launch to tabs restored (ms)"), (1, "launch to the workspace page's script (ms)")):
        a, b = median(m[index] for m in many), median(n[index] for n in none)
        print(f"{title:<44}{a:>10.0f}{b:>10.0f}{a - b:>+12.0f}{'< 150 ms over none' if index == 0 else '':>20}")
    a, b = max(m[2] for m in many), max(n[2] for n in none)
    print(f"{'web processes (most seen)':<44}{a:>10}{b:>10}{a - b:>+12}{'no added process':>20}")


if __name__ == "__main__":
    main()
