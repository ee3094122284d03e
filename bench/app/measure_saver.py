#!/usr/bin/env python3
"""The memory saver's figures (see bench/app/run-saver): summed PSS of QELTerminal and its
processes (the fake service left out) with ten tabs holding 60 MiB each, before and after the
saver puts nine to sleep, beside the same ten tabs with nine closed; then waking one sleeping
tab beside a plain WebKitGTK window loading the same page. Pages come from a local server
through the pane's network guard, as in the browser window tests."""
import http.server
import json
import os
import statistics
import subprocess
import sys
import threading
import time

BUILD = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2])
os.environ["QEL_BUILD_DIR"] = BUILD
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from measure import descendants, environment, pss_kib  # noqa: E402

TABS = 10
# Touches every page of 60 MiB, then tells the server it is done.
PAGE = ("<!doctype html><title>big {n}</title><script>const a=new Uint8Array(60*1024*1024);"
        "for(let i=0;i<a.length;i+=4096)a[i]=(i>>12)%251+1;window.kept=a;"
        "addEventListener('load',()=>fetch('/done{n}'))</script><p>60 MiB</p>")


class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/done"):
            self.server.done.append((self.path[5:], time.monotonic()))
            body = b"ok"
        else:
            self.server.requested.append((self.path, time.monotonic()))
            body = PAGE.replace("{n}", self.path.strip("/big")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.done, self.requested = [], []
        super().__init__(("127.0.0.1", 0), Pages)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def wait_done(self, n, count=1, timeout=60):
        found = window_test.wait_for(
            lambda: [t for name, t in self.done if name == str(n)][count - 1:count] or None, timeout)
        if not found:
            raise RuntimeError(f"page {n} did not finish loading")
        return found[0]


class Pane:
    def __init__(self, server):
        self.server = server
        self.bundle = window_test.Bundle()
        env = {"XDG_DATA_HOME": f"{self.bundle.home}/.local/share",
               "QEL_TEST_BROWSER_HOSTS": json.dumps({"fixture.example": ["93.184.216.34"]}),
               "QEL_TEST_BROWSER_UPSTREAM": str(server.server_address[1])}
        self.bundle.start(extra_env=env)
        self.bundle.window()
        window_test.wait_for(lambda: self.state()["protection"] == "ready" and self.state()["tabs"], 30)

    def command(self, text):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.qel.terminal", "--object-path",
                        "/org/qel/terminal", "--method", "org.gtk.Actions.Activate", "browser-test",
                        f"[<'{text}'>]", "{}"],
                       env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=window_test.DESKTOP.bus_address),
                       check=True, capture_output=True, timeout=20)

    def state(self):
        path = f"{self.bundle.root}/pane-state.json"
        if os.path.exists(path):
            os.unlink(path)
        self.command(f"state:{path}")
        return json.loads(window_test.wait_for(lambda: window_test.read(path), 10))

    def open_tabs(self):
        self.command("press:saver")  # off while the tabs are made
        for n in range(TABS):
            if n:
                self.command("press:new")
            self.command(f"type:http://fixture.example/big{n}")
            self.command("press:go")
            self.server.wait_done(n, count=len([1 for name, _ in self.server.done if name == str(n)]) + 1)
        time.sleep(2.0)

    def pss_mib(self):
        service = self.bundle.record()["pid"]
        skipped = set(descendants(service))
        return pss_kib([pid for pid in descendants(self.bundle.process.pid) if pid not in skipped]) / 1024

    def close(self):
        self.bundle.stop()
        subprocess.run(["rm", "-rf", self.bundle.root])


def settle():
    time.sleep(3.0)  # web processes of dropped views end


def sleep_round(server):
    pane = Pane(server)
    try:
        pane.open_tabs()
        before = pane.pss_mib()
        pane.command("press:saver")  # on: a pass at once puts the nine background tabs to sleep
        window_test.wait_for(lambda: pane.state()["views"] == 1, 30)
        settle()
        after = pane.pss_mib()
        # Waking tab 4: from the selection to the page's load event.
        count = len([1 for name, _ in server.done if name == "4"])
        start = time.monotonic()
        pane.command("select:4")
        done = server.wait_done(4, count=count + 1)
        requested = [t for path, t in server.requested if path == "/big4"][-1]
        return before, after, (done - start) * 1000, (done - requested) * 1000
    finally:
        pane.close()


def close_round(server):
    pane = Pane(server)
    try:
        pane.open_tabs()
        before = pane.pss_mib()
        pane.command("select:0")
        for _ in range(TABS - 1):
            pane.command("press:close")
        window_test.wait_for(lambda: pane.state()["views"] == 1, 30)
        settle()
        return before, pane.pss_mib()
    finally:
        pane.close()


def plain_round(server):
    """A plain WebKitGTK window loading the page, with the guard's hosts mapped by a proxy-less
    direct address (the page is the same bytes)."""
    bundle = window_test.Bundle()
    env = environment(bundle)
    count = len([1 for name, _ in server.done if name == "4"])
    start = time.monotonic()
    window = subprocess.Popen([f"{BUILD}/benchmarks/plain_webkit_window",
                               f"http://127.0.0.1:{server.server_address[1]}/big4"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        done = server.wait_done(4, count=count + 1)
        requested = [t for path, t in server.requested if path == "/big4"][-1]
        return (done - start) * 1000, (done - requested) * 1000
    finally:
        window.terminate()
        window.wait()
        subprocess.run(["rm", "-rf", bundle.root])


def main():
    window_test.setUpModule()
    server = Server()
    try:
        slept, closed, plain = [], [], []
        for _ in range(ROUNDS):  # interleaved, so all see the same machine
            slept.append(sleep_round(server))
            closed.append(close_round(server))
            plain.append(plain_round(server))
    finally:
        window_test.tearDownModule()
    load = open("/proc/loadavg").read().split()[:3]
    median = lambda rows, i: statistics.median(row[i] for row in rows)  # noqa: E731
    sleep_freed = median(slept, 0) - median(slept, 1)
    close_freed = median(closed, 0) - median(closed, 1)
    print(f"load average {' '.join(load)}; medians of {ROUNDS}; {TABS} tabs of 60 MiB")
    print(f"{'measure':<44}{'value':>10}{'goal':>26}")
    print(f"{'PSS, ten tabs awake (MiB)':<44}{median(slept, 0):>10.0f}")
    print(f"{'PSS, nine asleep (MiB)':<44}{median(slept, 1):>10.0f}")
    print(f"{'PSS, ten tabs before closing (MiB)':<44}{median(closed, 0):>10.0f}")
    print(f"{'PSS, nine closed (MiB)':<44}{median(closed, 1):>10.0f}")
    print(f"{'freed by sleeping / by closing':<44}{sleep_freed / close_freed * 100:>9.0f}%{'>= 90%':>26}")
    print(f"{'wake: selection to load event (ms)':<44}{median(slept, 2):>10.0f}{'<= plain + 50':>26}")
    print(f"{'plain window: launch to load event (ms)':<44}{median(plain, 0):>10.0f}")
    print(f"{'wake: page request to load event (ms)':<44}{median(slept, 3):>10.0f}")
    print(f"{'plain window: page request to load event (ms)':<44}{median(plain, 1):>10.0f}")


if __name__ == "__main__":
    main()
