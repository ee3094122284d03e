#!/usr/bin/env python3
"""Measures QELTerminal against a plain WebKitGTK window (see bench/app/run)."""
import os
import statistics
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2])
os.environ["QEL_BUILD_DIR"] = BUILD
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "tests"))
import window_test  # noqa: E402  (the window tests' desktop, bundle and fake service)

WEB = f"{BUILD}/share/qel-terminal/web"


def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                # As bytes: any process on the machine may have a name that is not UTF-8.
                with open(f"/proc/{name}/stat", "rb") as stat:
                    parent = int(stat.read().rsplit(b")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(name))
            except OSError:
                pass
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(children.get(pid, []))
    return found


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def first_authorised(bundle, timeout=30):
    line = window_test.wait_for(lambda: bundle.lines("authorised"), timeout)
    return float(line[0].split()[0]) if line else None


def environment(bundle):
    env = dict(window_test.DESKTOP.environ(bundle.home), QEL_FAKE_RECORD=bundle.records,
               GSK_RENDERER="cairo", WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1")
    return env


def application_round():
    bundle = window_test.Bundle(web=WEB)
    start = time.time()
    bundle.start()
    live = first_authorised(bundle)
    printed = float([line for line in bundle.lines("events") if line.startswith("printed")][0].split()[1])
    time.sleep(1.0)
    service = bundle.record()["pid"]
    memory = pss_kib([pid for pid in descendants(bundle.process.pid) if pid != service])
    bundle.stop()
    subprocess.run(["rm", "-rf", bundle.root])
    return (live - start) * 1000, memory, (printed - start) * 1000


def plain_round():
    bundle = window_test.Bundle(web=WEB)
    env = environment(bundle)
    service = subprocess.Popen([f"{bundle.root}/bin/qel-terminal-desktop"], env=env, stdout=subprocess.PIPE)
    url = service.stdout.readline().decode().strip()
    start = time.time()
    window = subprocess.Popen([f"{BUILD}/benchmarks/plain_webkit_window", url], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    live = first_authorised(bundle)
    time.sleep(1.0)
    memory = pss_kib(descendants(window.pid))
    for process in (window, service):
        process.terminate()
        process.wait()
    subprocess.run(["rm", "-rf", bundle.root])
    return (live - start) * 1000, memory


def main():
    window_test.setUpModule()
    try:
        app, plain = [], []
        for _ in range(ROUNDS):  # interleaved, so both see the same machine
            app.append(application_round())
            plain.append(plain_round())
    finally:
        window_test.tearDownModule()
    load = open("/proc/loadavg").read().split()[:3]
    app_ms, plain_ms = statistics.median(a[0] for a in app), statistics.median(p[0] for p in plain)
    service_ms = statistics.median(a[2] for a in app)
    app_mib, plain_mib = statistics.median(a[1] for a in app) / 1024, statistics.median(p[1] for p in plain) / 1024
    print(f"load average {' '.join(load)}; medians of {ROUNDS}")
    print(f"{'measure':<34}{'QELTerminal':>14}{'plain window':>14}{'goal':>22}")
    print(f"{'launch to first API call (ms)':<34}{app_ms:>14.0f}{plain_ms:>14.0f}{'<= plain + 400':>22}")
    print(f"{'  of which the service starting (ms)':<34}{service_ms:>14.0f}{'(running)':>14}{'':>22}")
    print(f"{'PSS with WebKit processes (MiB)':<34}{app_mib:>14.1f}{plain_mib:>14.1f}{'<= plain + 25':>22}")


if __name__ == "__main__":
    main()
