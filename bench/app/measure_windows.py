#!/usr/bin/env python3
"""The panel and the pop-out tiles of QELTerminal (see bench/app/run), against the same pages
opened in a plain WebKitGTK window, in one run, medians of N: minimize to the panel's page
finished (first and second show), a pop-out request to the tile's page finished, and the
summed PSS one tile adds. The fixture pages of the window tests log their "load" event to the
fake service, which stamps each line with the time it arrived."""
import os
import statistics
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2])
os.environ["QEL_BUILD_DIR"] = BUILD
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "tests"))
import window_test  # noqa: E402
from measure import descendants, environment, pss_kib  # noqa: E402
from x11_events import Connection  # noqa: E402

X = lambda *command: window_test.DESKTOP.x(*command)


def stamped(bundle, text, after):
    """The arrival time of the first logged line starting with `text` after `after`."""
    def find():
        for line in bundle.lines("page.times"):
            stamp, _, body = line.partition(" ")
            if body.startswith(text) and float(stamp) > after:
                return float(stamp)
        return None
    return window_test.wait_for(find, 30, 0.005)


def visible_panel():
    return X("xdotool", "search", "--onlyvisible", "--name", "^Mini Bridge$").split()


def application_round():
    bundle = window_test.Bundle()
    bundle.start()
    window = bundle.window()
    stamped(bundle, "finished /", 0)
    time.sleep(1.0)
    X("xdotool", "windowactivate", "--sync", window)
    x11 = Connection(window_test.DESKTOP.display)
    start = time.time()
    x11.minimize(window)
    first = stamped(bundle, "finished /bridge.html", start) - start
    panel = window_test.wait_for(visible_panel, 10)[0]
    X("xdotool", "windowactivate", "--sync", window)
    window_test.wait_for(lambda: not visible_panel(), 10, 0.005)
    time.sleep(0.5)
    # The second show, timed on the X server's events: the window manager minimized the main
    # window, then the panel was mapped, then kept above.
    x11.watch(panel)
    x11.watch(window)
    start, wall = time.monotonic(), time.time()
    x11.minimize(window)
    times = x11.wait_shown(panel, window)
    x11.close()
    second = {name: (stamp - start) * 1000 for name, stamp in times.items()}
    # The page itself hears that it is visible again (the fixture logs it, stamped on arrival).
    visible = stamped(bundle, "visibility /bridge.html visible", wall)
    if visible:
        second["visible"] = (visible - wall) * 1000
    X("xdotool", "windowactivate", "--sync", window)
    time.sleep(1.0)
    service = bundle.record()["pid"]
    before = pss_kib([pid for pid in descendants(bundle.process.pid) if pid != service])
    X("xdotool", "windowactivate", "--sync", window)
    start = time.time()
    X("xdotool", "key", "F5")
    tile = stamped(bundle, "finished /tiles-popout.html", start) - start
    time.sleep(1.0)
    after = pss_kib([pid for pid in descendants(bundle.process.pid) if pid != service])
    bundle.stop()
    subprocess.run(["rm", "-rf", bundle.root])
    return first * 1000, second, tile * 1000, (after - before) / 1024


def plain_round(page):
    bundle = window_test.Bundle()
    env = environment(bundle)
    service = subprocess.Popen([f"{bundle.root}/bin/qel-terminal-desktop"], env=env, stdout=subprocess.PIPE)
    url = service.stdout.readline().decode().strip().replace("/#", page + "#")
    start = time.time()
    window = subprocess.Popen([f"{BUILD}/benchmarks/plain_webkit_window", url], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finished = stamped(bundle, f"finished {page}", start) - start
    for process in (window, service):
        process.terminate()
        process.wait()
    subprocess.run(["rm", "-rf", bundle.root])
    return finished * 1000


def main():
    window_test.setUpModule()
    try:
        app, bridge, tiles = [], [], []
        for _ in range(ROUNDS):  # interleaved, so both see the same machine
            app.append(application_round())
            bridge.append(plain_round("/bridge.html"))
            tiles.append(plain_round("/tiles-popout.html"))
    finally:
        window_test.tearDownModule()
    load = open("/proc/loadavg").read().split()[:3]
    median = lambda values: statistics.median(values)
    print(f"load average {' '.join(load)}; medians of {ROUNDS}")
    print(f"{'measure':<48}{'QELTerminal':>13}{'plain window':>14}{'goal':>24}")
    print(f"{'minimize to panel page finished (ms)':<48}{median(a[0] for a in app):>13.0f}"
          f"{median(bridge):>14.0f}{'<= plain + 150':>24}")
    for name, label, goal in (("minimized", "window manager minimized", ""),
                              ("mapped", "panel mapped", "< 50, no reload"), ("above", "panel kept above", "< 50"),
                              ("visible", "panel page visible", "")):
        print(f"{'second minimize to ' + label + ' (ms)':<48}{median(a[1].get(name, 1e9) for a in app):>13.0f}"
              f"{'':>14}{goal:>24}")
    print(f"{'pop-out request to tile finished (ms)':<48}{median(a[2] for a in app):>13.0f}"
          f"{median(tiles):>14.0f}{'< 300':>24}")
    print(f"{'PSS added by one tile (MiB)':<48}{median(a[3] for a in app):>13.1f}{'':>14}{'< 15':>24}")


main()
