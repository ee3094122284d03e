#!/usr/bin/env python3
"""The browser pane's own controls inside the built QELTerminal (test build) under Xvfb, in the
harness of browser_window_test.py: the close and reload questions, the tab strip's titles, the
engine menu, the watchdog of a page load that never ends, and the pane's colours and margins in
the light and the dark theme."""
import json
import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_window_test  # noqa: E402
from browser_window_test import BrowserTest, Fixture, FixturePages  # noqa: E402
import window_test  # noqa: E402
from window_test import read, wait_for  # noqa: E402

setUpModule = window_test.setUpModule
tearDownModule = window_test.tearDownModule

# 201 user-perceived characters, none of them one code point: a family emoji (seven code
# points), then a flag (two) and an "e" with a combining accent, a hundred times. (WebKit
# itself cuts a title after 1,000 UTF-16 units, wherever that falls.)
FAMILY = "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"
FLAG = "\U0001F1EB\U0001F1F7"
UNIT = FLAG + "e\u0301"
LONG_TITLE = FAMILY + UNIT * 100
TITLE_KEPT = FAMILY + UNIT * 79 + FLAG  # 160
LABEL = FAMILY + UNIT * 9 + FLAG  # 20
# A page load's time-out in the tests that wait for it: long enough that a load which answers
# at once never meets it on a busy machine.
LOAD_TIME_OUT = 10


class ControlPages(FixturePages):
    def do_GET(self):
        if self.path.startswith("/hang"):
            # Never answers while the test runs, and notes when the guard closes the connection.
            self.server.seen.append((self.headers.get("Host", ""), self.path, ""))
            self.server.hanging.append(self.connection)
            readable, _, _ = select.select([self.connection], [], [], 30)
            if readable and not self.server.stop.is_set():
                try:
                    gone = not self.connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except OSError:
                    gone = True
                if gone:
                    self.server.closed.append(self.path)
            return
        if self.path.startswith("/colour-"):
            # A page all in the colour its name gives.
            self.server.page = f"<!doctype html><title>Colour</title><style>html{{background:#{self.path[8:14]}}}</style>"
        if self.path.startswith("/keys"):
            # Each F7 the page is given is fetched back as /seen-F7.
            self.server.page = ("<!doctype html><title>Keys</title><script>addEventListener('keydown', (event) => "
                                "{ if (event.key === 'F7') fetch('/seen-F7'); });</script>")
        if self.path.startswith("/long") or self.path.startswith("/form") or self.path.startswith("/second"):
            title = {"/long": LONG_TITLE, "/form": "Form", "/second": "Second page"}[self.path.split("?")[0]]
            self.server.page = f"<!doctype html><meta charset='utf-8'><title>{title}</title><input id='draft'>"
        super().do_GET()


class ControlsFixture(Fixture):
    def __init__(self):
        self.stop = threading.Event()
        self.page, self.seen, self.hanging, self.closed = "", [], [], []
        http_server_init = super(Fixture, self).__init__
        http_server_init(("127.0.0.1", 0), ControlPages)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def finish(self):
        """Lets every request that hangs go."""
        self.stop.set()
        for connection in self.hanging:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class ControlsTest(BrowserTest):
    def setUp(self):
        super().setUp()
        self.fixture = ControlsFixture()
        self.fixture.sentinel_port = self.v4.port
        self.addCleanup(self.fixture.server_close)
        self.addCleanup(self.fixture.shutdown)
        self.addCleanup(self.fixture.finish)

    def ready(self, bundle, tabs=1):
        # A start under the sanitizers on a busy machine can take a while.
        return self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == tabs, 60)

    def open(self, bundle, url):
        self.command(f"type:{url}")
        self.command("press:go")
        return self.wait_state(bundle, lambda s: s["uri"] == url and not s["loading"])

    def requests(self, path):
        return sum(1 for _, seen, _ in self.fixture.seen if seen == path)

    def press_on_question(self, bundle, key):
        """A real key press on the question's own window."""
        main = bundle.window()
        windows = window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--pid", str(bundle.process.pid)).split()
        question = [window for window in windows if window != main]
        self.assertTrue(question, windows)
        bundle.keys(question[-1], key)


def luminance(colour):
    """The relative luminance of a 0xRRGGBB colour."""
    channels = [((colour >> shift) & 255) / 255 for shift in (16, 8, 0)]
    linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def text_contrast(rows, box):
    """The commonest colour in the box (the ground) and the contrast ratio against it of the
    pixel that stands out most (the core of the text's strokes); no ground and no contrast while
    the window's picture does not reach the box yet (a window still taking its size)."""
    x, y, width, height = box
    pixels = [rows[j][i] for j in range(y, min(y + height, len(rows)))
              for i in range(x, min(x + width, len(rows[j])))]
    if not pixels:
        return None, 0.0
    ground = max(set(pixels), key=pixels.count)
    lightest, darkest = max(map(luminance, pixels)), min(map(luminance, pixels))
    g = luminance(ground)
    return ground, max((lightest + 0.05) / (g + 0.05), (g + 0.05) / (darkest + 0.05))


# The workspace's ground, which the pane's controls lie on.
WORKSPACE_GROUND = 0x111519
# Between the pane's edges and its controls.
CONTROLS_MARGIN = 8


class Theme(ControlsTest):
    def test_the_status_line_toolbar_and_strip_are_dark_readable_and_off_the_edge_in_either_theme(self):
        for dark in (False, True):
            with self.subTest(dark=dark):
                bundle = self.bundle()
                if dark:  # the person's choice, as GTK reads it
                    os.makedirs(f"{bundle.home}/.config/gtk-4.0")
                    with open(f"{bundle.home}/.config/gtk-4.0/settings.ini", "w") as out:
                        out.write("[Settings]\ngtk-application-prefer-dark-theme=true\n")
                self.start(bundle)
                try:
                    self.ready(bundle)
                    self.assertTrue(bundle.wait_line("page.log", "handler function"))
                    # Room for the whole status line.
                    window_test.activate_test_hook(self, "test-eval", "[<'window.webkit.messageHandlers.qelWorkspace."
                                                   "postMessage({action:\"layout\",x:20,y:20,width:900,height:600})'>]")
                    state = self.wait_state(bundle, lambda s: s["visible"] and s["status"].startswith("Ready") and
                                            all(s["boxes"].values()))
                    # Each text at least 7:1 against its ground, on the workspace's dark look
                    # whichever theme GTK uses, once the pane has been painted.
                    measure = lambda: {name: text_contrast(window_test.picture(bundle.window()), box)
                                       for name, box in state["boxes"].items()}
                    wait_for(lambda: all(ratio >= 7 for _, ratio in measure().values()) and
                             measure()["status"][0] == WORKSPACE_GROUND, 60, 0.2)
                    measured = measure()
                    for name, (ground, ratio) in measured.items():
                        self.assertGreaterEqual(ratio, 7, (name, ground, measured))
                        self.assertLess(luminance(ground), 0.03, (name, hex(ground), measured))
                    self.assertEqual(measured["status"][0], WORKSPACE_GROUND, hex(measured["status"][0]))

                    # In a window of its own, the status text keeps off the window's left edge.
                    self.command("press:detach")
                    window = wait_for(lambda: window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--name",
                                                                    "^QEL Browser$").split())
                    self.assertTrue(window)
                    state = self.wait_state(bundle, lambda s: s["detached"] and all(s["boxes"].values()))
                    left, top, width, height = state["boxes"]["status"]

                    def text_columns():
                        rows = window_test.picture(window[0])[top:top + height]
                        return [x for x in range(0, left + width) if any(row[x] != WORKSPACE_GROUND for row in rows)]
                    self.assertTrue(wait_for(lambda: text_columns(), 10, 0.2), state)
                    self.assertGreaterEqual(min(text_columns()), CONTROLS_MARGIN, state["boxes"]["status"])
                finally:
                    bundle.stop()

    def test_the_options_menu_pops_up_readable_with_no_row_chosen(self):
        """A click on "•••" pops the menu up with no row chosen: its first row, "Reopen closed
        tab", lies on the menu's ground like the others, its text readable. The arrow key then
        chooses it, still readable."""
        bundle = self.start()
        self.ready(bundle)
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        window_test.activate_test_hook(self, "test-eval", "[<'window.webkit.messageHandlers.qelWorkspace."
                                       "postMessage({action:\"layout\",x:20,y:20,width:900,height:600})'>]")
        state = self.wait_state(bundle, lambda s: s["visible"] and s["options_box"])
        window = bundle.window()
        x, y, width, height = state["options_box"]
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        window_test.DESKTOP.x("xdotool", "mousemove", "--sync", "--window", window, x + width // 2, y + height // 2,
                              "click", "1")
        state = self.wait_state(bundle, lambda s: s.get("menu") and len(s["menu"]["rows"]) == 5)
        menu, rows = str(state["menu"]["window"]), state["menu"]["rows"]

        def measure():
            picture = window_test.picture(menu)
            return [text_contrast(picture, box) for box in rows]
        # Once painted, every row lies on the menu's one ground, each text at least 7:1.
        wait_for(lambda: len({ground for ground, _ in measure()}) == 1 and
                 all(ratio >= 7 for _, ratio in measure()), 10, 0.2)
        measured = measure()
        self.assertEqual(len({ground for ground, _ in measured}), 1, [(hex(g), r) for g, r in measured])
        for ground, ratio in measured:
            self.assertGreaterEqual(ratio, 7, [(hex(g), r) for g, r in measured])
            self.assertLess(luminance(ground), 0.03, [(hex(g), r) for g, r in measured])

        # The arrow key chooses the first row: a ground of its own, the text still readable.
        window_test.DESKTOP.x("xdotool", "key", "Down")
        menu_ground = measured[1][0]
        self.assertTrue(wait_for(lambda: measure()[0][0] != menu_ground, 10, 0.2), measure())
        ground, ratio = measure()[0]
        self.assertGreaterEqual(ratio, 7, hex(ground))
        self.assertEqual(measure()[1][0], menu_ground)


class Questions(ControlsTest):
    def test_closing_a_tab_asks_and_escape_keeps_it(self):
        bundle = self.start()
        self.ready(bundle)
        self.open(bundle, "http://fixture.example/second")
        self.command("press:new")
        self.ready(bundle, 2)
        self.command("press:ask-close")
        state = self.wait_state(bundle, lambda s: s["dialog"])
        self.assertEqual(state["dialog"], {"message": "Close this browser tab?",
                                           "detail": "Unsaved work on this page may be lost.",
                                           "buttons": ["Keep tab", "Close tab"]})
        self.press_on_question(bundle, "Escape")
        state = self.wait_state(bundle, lambda s: s["dialog"] is None)
        self.assertEqual(len(state["tabs"]), 2)

        self.command("press:ask-close")
        self.wait_state(bundle, lambda s: s["dialog"])
        self.command("answer:1")
        state = self.wait_state(bundle, lambda s: len(s["tabs"]) == 1)
        self.assertIsNone(state["dialog"])
        self.assertEqual(state["uri"], "http://fixture.example/second")
        saved = json.loads(wait_for(lambda: read(self.tabs_file(bundle))))
        self.assertEqual([tab["url"] for tab in saved["tabs"]], ["http://fixture.example/second"])

    def test_reload_with_unsaved_input_asks_first(self):
        bundle = self.start()
        self.ready(bundle)
        self.open(bundle, "http://fixture.example/form")
        self.command('eval:document.getElementById("draft").value = "unsaved words"')
        self.wait_state(bundle, lambda s: s["answer"] == "unsaved words")
        self.command("press:reload")
        state = self.wait_state(bundle, lambda s: s["dialog"])
        self.assertEqual(state["dialog"], {"message": "Reload this page?", "detail": "Unsaved page work may be lost.",
                                           "buttons": ["Keep page", "Reload"]})
        self.command("answer:0")
        self.wait_state(bundle, lambda s: s["dialog"] is None)
        self.command('eval:document.getElementById("draft").value')
        self.assertEqual(self.wait_state(bundle, lambda s: s["answer"] != "")["answer"], "unsaved words")
        self.assertEqual(self.requests("/form"), 1)

        self.command("press:reload")
        self.wait_state(bundle, lambda s: s["dialog"])
        self.command("answer:1")
        self.assertTrue(wait_for(lambda: self.requests("/form") == 2), self.fixture.seen)
        self.wait_state(bundle, lambda s: not s["loading"])
        self.command('eval:"[" + document.getElementById("draft").value + "]"')
        self.assertEqual(self.wait_state(bundle, lambda s: s["answer"] != "")["answer"], "[]")


class Watchdog(ControlsTest):
    def test_a_load_that_never_ends_is_stopped_and_reload_stops_without_asking(self):
        bundle = self.start()
        self.ready(bundle)
        # No watchdog while the reload is on its way, however long a loaded machine takes.
        self.command("load-time-out:3600")
        # Reload while loading stops the load: no question, no failure shown.
        self.command("type:http://fixture.example/hang?1")
        self.command("press:go")
        self.assertTrue(wait_for(lambda: self.requests("/hang?1") == 1))
        self.command("press:reload")
        state = self.wait_state(bundle, lambda s: not s["loading"])
        self.assertIsNone(state["dialog"])
        self.assertNotEqual(state["status"], "Page could not load. Check the address or retry.")
        # The stopped load's connection to the server ends with it, long before the guard's idle
        # time-out.
        self.assertTrue(wait_for(lambda: "/hang?1" in self.fixture.closed, 30), self.fixture.closed)
        # So does an address opened while a new tab's own page is still loading (the view's first
        # load, replaced before it ended, once kept loading whatever stopped it; this and the
        # address above, typed at once after the start, met that only now and then).
        self.command("press:new")
        self.command("type:http://fixture.example/hang?new")
        self.command("press:go")
        self.assertTrue(wait_for(lambda: self.requests("/hang?new") == 1))
        self.command("press:reload")
        state = self.wait_state(bundle, lambda s: not s["loading"])
        self.assertEqual(len(state["tabs"]), 2)
        self.assertNotEqual(state["status"], "Page could not load. Check the address or retry.")

        time_out = 5
        self.command(f"load-time-out:{time_out}")
        self.command("type:http://fixture.example/hang?2")
        started = time.monotonic()
        self.command("press:go")
        state = self.wait_state(bundle, lambda s: s["status"] == "Page could not load. Check the address or retry.",
                                time_out + 60)
        self.assertEqual(self.requests("/hang?2"), 1, self.fixture.seen)
        self.assertGreaterEqual(time.monotonic() - started, time_out - 0.5)  # never sooner
        self.assertFalse(state["loading"])


    def test_an_address_opened_as_a_sleeping_tab_wakes_waits_for_its_first_load(self):
        """A sleeping tab shown again builds its view and starts loading its address; one opened
        at once waits for that first load to finish before it starts, as the view's own record of
        its loads shows, and Stop then ends it. (Replacing the first load left the view loading
        whatever stopped it, now and then: hence the rounds.)"""
        bundle = self.start()
        self.ready(bundle)
        self.command("probe-time-out:60")  # a loaded machine answers the saver's question late
        self.command("load-time-out:3600")
        self.open(bundle, "http://fixture.example/second?0")
        self.command("press:new")
        self.ready(bundle, 2)
        for round in range(1, 21):
            # The first tab falls asleep behind the second ...
            self.command("select:1")
            self.command("clock:700")
            self.wait_state(bundle, lambda s: s["tabs"][0]["sleeping"])
            # ... and wakes loading its address, when another address comes: in the same turn of
            # the loop, or a little later, so that it meets the first load at its every stage.
            if round % 2:
                self.command(f"each:select:0\\ntype:http://fixture.example/hang?{round}\\npress:go")
            else:
                self.command("select:0")
                time.sleep(round % 10 * 0.03)
                self.command(f"each:type:http://fixture.example/hang?{round}\\npress:go")
            self.assertTrue(wait_for(lambda: self.requests(f"/hang?{round}") == 1), self.fixture.seen[-5:])
            first, address = f"http://fixture.example/second?{round - 1}", f"http://fixture.example/hang?{round}"
            loads = self.wait_state(bundle, lambda s: f"started {address}" in s["loads"])["loads"]
            self.assertEqual(loads[:loads.index(f"started {address}")],
                             [f"started {first}", f"committed {first}", f"finished {first}"], loads)
            self.command("press:reload")
            state = self.wait_state(bundle, lambda s: not s["loading"], 20)
            self.assertNotEqual(state["status"], "Page could not load. Check the address or retry.")
            self.open(bundle, f"http://fixture.example/second?{round}")

    def test_a_first_load_ended_by_its_web_process_or_its_time_out_lets_the_address_load(self):
        """A woken tab's first load that never answers ends when the tab's web process ends, or
        when its time-out stops it: an address opened after that, or one already waiting for that
        load, loads once and shows, and the address that hung was asked for once."""
        bundle = self.bundle()
        os.makedirs(os.path.dirname(self.tabs_file(bundle)))
        ids = [f"00000000-0000-4000-8000-00000000000{n}" for n in range(4)]
        urls = ["http://fixture.example/second"] + [f"http://fixture.example/hang?{tab}" for tab in (1, 2, 3)]
        with open(self.tabs_file(bundle), "w") as out:
            json.dump({"schema": 1, "selected": ids[0], "tabs": [{"id": i, "url": url, "title": "Tab", "keepAwake": False}
                                                              for i, url in zip(ids, urls)]}, out)
        self.start(bundle)
        self.ready(bundle, 4)
        self.command("load-time-out:3600")  # only the web process's end ends the first loads below
        # The pane on screen, over the workspace.
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        window_test.activate_test_hook(self, "test-eval", "[<'window.webkit.messageHandlers.qelWorkspace."
                                       "postMessage({action:\"layout\",x:20,y:20,width:900,height:600})'>]")
        self.wait_state(bundle, lambda s: s["visible"])
        for tab, end, address_first, colour in [(1, "terminate", False, 0x1E8C5A), (2, "terminate", True, 0x8C1E5A),
                                                (3, "time-out", True, 0x5A1E8C)]:
            with self.subTest(end=end, address_before_the_end=address_first):
                address = f"http://fixture.example/colour-{colour:06x}"
                if end == "time-out":
                    # The tab wakes, loading its address, and the address is opened in the same
                    # turn of the loop: it waits for the first load, which the time-out stops.
                    self.command(f"each:load-time-out:{LOAD_TIME_OUT}\\nselect:{tab}\\ntype:{address}\\npress:go")
                else:
                    self.command(f"select:{tab}")  # wakes the tab, loading its address
                self.assertTrue(wait_for(lambda: self.requests(f"/hang?{tab}") == 1), self.fixture.seen[-5:])
                if end == "time-out":
                    # The address's own load, which starts when the first load has timed out,
                    # gets no time-out; the first load's began with its start.
                    self.wait_state(bundle, lambda s: f"started http://fixture.example/hang?{tab}" in s["loads"])
                    self.command("load-time-out:3600")
                elif address_first:
                    self.command(f"type:{address}")
                    self.command("press:go")
                if end == "terminate":
                    self.command("terminate")
                if not address_first:
                    self.wait_state(bundle, lambda s: s["status"] == "This page stopped. Reload to recover.")
                    self.command(f"type:{address}")
                    self.command("press:go")
                state = self.wait_state(bundle, lambda s: f"finished {address}" in s["loads"] and not s["loading"])
                self.assertEqual((state["uri"], state["status"]), (address, "Ready \u00b7 Separate browser profile"))
                self.assertEqual((self.requests(f"/colour-{colour:06x}"), self.requests(f"/hang?{tab}")), (1, 1),
                                 self.fixture.seen)
                # What the person sees: the page, all in its colour, where the view lies.
                shown = lambda: set(self.view_pixels(bundle))
                self.assertTrue(wait_for(lambda: shown() == {colour}, 20), [hex(c) for c in list(shown())[:5]])

    def view_pixels(self, bundle):
        """A grid of the selected view's pixels on screen, a margin inside its edges left out."""
        x, y, width, height = self.state(bundle)["view_box"]
        rows = window_test.picture(bundle.window())
        return [rows[j][i] for j in range(y + 8, y + height - 8, 5) for i in range(x + 8, x + width - 8, 5)]


class Strip(ControlsTest):
    def test_titles_are_cut_by_characters_and_sleeping_tabs_say_so(self):
        bundle = self.start()
        self.ready(bundle)
        self.open(bundle, "http://fixture.example/long")
        self.command("press:new")
        self.ready(bundle, 2)
        self.open(bundle, "http://fixture.example/second")
        state = self.wait_state(bundle, lambda s: s["tabs"][0]["title"] != "" and s["strip"][1] == "Second page")
        self.assertEqual(state["tabs"][0]["title"], TITLE_KEPT)
        self.assertEqual(state["strip"], [LABEL, "Second page"])
        self.command("select:0")
        self.wait_state(bundle, lambda s: s["tabs"][0]["selected"])
        bundle.stop()

        self.start(bundle)
        state = self.ready(bundle, 2)
        state = self.wait_state(bundle, lambda s: s["uri"] == "http://fixture.example/long", 60)
        self.assertEqual(state["strip"], [LABEL, "Second page \u00b7 asleep"])
        self.assertEqual([tab["title"] for tab in state["tabs"]], [TITLE_KEPT, "Second page"])


class Keys(ControlsTest):
    def test_f7_reaches_the_page_and_ends_nothing(self):
        """A page in the pane gets F7 like any other key. (The view's hidden text view took it
        as its cursor toggle, and GTK 4.8 aborted.)"""
        bundle = self.start()
        self.ready(bundle)
        main = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        bundle.keys(main, "F4")  # the workspace page lays the pane out
        self.wait_state(bundle, lambda s: s["visible"])
        state = self.open(bundle, "http://fixture.example/keys")
        x, y, width, height = state["view_box"]
        window_test.DESKTOP.x("xdotool", "mousemove", "--window", main, x + width // 2, y + height // 2, "click", "1")
        for press in (1, 2):  # the toggle on and off again
            bundle.keys(main, "F7")
            self.assertTrue(wait_for(lambda: self.requests("/seen-F7") == press), self.fixture.seen[-5:])
        time.sleep(0.5)  # the abort came with the next cursor blink
        self.assertIsNone(bundle.process.poll(), read(f"{bundle.root}/stderr")[-2000:])


class Engines(ControlsTest):
    def test_the_chosen_engine_is_kept_and_searched(self):
        bundle = self.start()
        state = self.ready(bundle)
        self.assertEqual(state["engine"], 0)  # DuckDuckGo when nothing is stored
        self.command("engine:2")
        defaults = f"{bundle.home}/.config/qel-terminal/defaults.json"
        self.assertTrue(wait_for(lambda: json.loads(read(defaults, "{}")).get("QELBrowserSearchEngine") == "bing"),
                        read(defaults))
        self.command("type:c++ & a=b")
        self.command("press:go")
        state = self.wait_state(bundle, lambda s: s["address"].startswith("https://www.bing.com/"))
        self.assertEqual(state["address"], "https://www.bing.com/search?q=c%2B%2B%20%26%20a%3Db")
        bundle.stop()

        self.start(bundle)
        self.assertEqual(self.ready(bundle)["engine"], 2)
        # An unknown stored name reads as DuckDuckGo.
        bundle.stop()
        with open(defaults, "w") as out:
            json.dump({"QELBrowserSearchEngine": "altavista"}, out)
        self.start(bundle)
        self.assertEqual(self.ready(bundle)["engine"], 0)
        self.command("type:weather")
        self.command("press:go")
        state = self.wait_state(bundle, lambda s: s["address"].startswith("https://duckduckgo.com/"))
        self.assertEqual(state["address"], "https://duckduckgo.com/?q=weather")


if __name__ == "__main__":
    unittest.main()
