#!/usr/bin/env python3
"""The browser pane inside the built QELTerminal (test build) under Xvfb, beside the fake
service of the application's window tests. Public-looking names resolve through the guard's
test hosts table, and every connection the guard allows goes to this test's fixture server;
sentinel servers on 127.0.0.1 and ::1 stand for everything a page must never reach. The pane
is read and driven through the application's test action "browser-test"."""
import collections
import http.server
import json
import os
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import screen  # noqa: E402
import window_test  # noqa: E402
from window_test import Bundle, WindowTest, read, wait_for  # noqa: E402

APP_ID = "org.qel.terminal"
# One Xvfb, openbox and session bus for the module, as in the application's window tests.
setUpModule = window_test.setUpModule
tearDownModule = window_test.tearDownModule


class Sentinel:
    """Counts what reaches it on the IPv4 or IPv6 loopback: connections, or datagrams for a
    datagram socket (a page's WebRTC would send them)."""

    def __init__(self, family, kind=socket.SOCK_STREAM):
        self.socket = socket.socket(family, kind)
        self.socket.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        if kind == socket.SOCK_STREAM:
            self.socket.listen(64)
        self.port = self.socket.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.run, args=(kind,), daemon=True).start()

    def run(self, kind):
        while True:
            try:
                if kind == socket.SOCK_STREAM:
                    self.socket.accept()[0].close()
                else:
                    self.socket.recvfrom(65536)
            except OSError:
                return
            self.connections += 1

    def close(self):
        self.socket.close()


class Fixture(http.server.ThreadingHTTPServer):
    """The public web, as the guard's upstream: answers by path and records (host, path, cookie)."""

    daemon_threads = True

    def __init__(self, page):
        self.page = page
        self.seen = []
        super().__init__(("127.0.0.1", 0), FixturePages)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class FixturePages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append((self.headers.get("Host", ""), self.path, self.headers.get("Cookie", "")))
        if self.path.startswith("/own.png"):
            body, kind = b"\x89PNG\r\n\x1a\n", "image/png"
        elif self.path.startswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/redirected" % self.server.sentinel_port)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        else:
            body, kind = self.server.page.encode(), "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        if self.path.startswith("/cookie"):
            self.send_header("Set-Cookie", "kept=yes; Max-Age=86400; Path=/")
        self.end_headers()
        self.wfile.write(body)


def hostile_page(v4, v6, service=None, udp=None):
    """Every way a page reaches elsewhere, aimed at the sentinels (and the service's API)."""
    targets = ([f"127.0.0.1:{service}", f"localhost:{service}"] if service else []) + [f"127.0.0.1:{v4}", f"localhost:{v4}", f"[::1]:{v6}", f"x.local:{v4}", f"intranet:{v4}",
               f"10.0.0.1:{v4}", f"2130706433:{v4}", f"loopback.example:{v4}", f"mixed.example:{v4}",
               f"v6.example:{v6}", f"0x7f.1:{v4}", f"127.0.0%2E1:{v4}", f"compatible.example:{v4}",
               f"local-nat64.example:{v4}", f"6to4.example:{v4}", f"site-local.example:{v4}"]
    parts = ["<!doctype html><title>Hostile</title><img src='/own.png'>"]
    for i, target in enumerate(targets):
        parts.append(f"<img src='http://{target}/api/img'><iframe src='http://{target}/api/frame'></iframe>"
                     f"<form id='f{i}' method='post' action='http://{target}/api/form' target='sink'></form>")
    script = ";".join(
        f"fetch('http://{t}/api/fetch').catch(()=>0);try{{new WebSocket('ws://{t}/api/ws')}}catch(e){{}}"
        for t in targets)
    if udp:
        # WebRTC's UDP and its TURN connection, past any proxy.
        script += (";try{const pc=new RTCPeerConnection({iceServers:[{urls:'stun:127.0.0.1:%d'},"
                   "{urls:'turn:127.0.0.1:%d?transport=tcp',username:'u',credential:'p'}]});"
                   "pc.createDataChannel('x');pc.createOffer().then(o=>pc.setLocalDescription(o)).catch(()=>0)}"
                   "catch(e){}" % (udp, v4))
    parts.append("<iframe name='sink'></iframe><iframe src='/redirect'></iframe><script>" + script +
                 ";for(const f of document.forms)f.submit();" +
                 f"window.open('http://{targets[0]}/open');" +
                 f"setTimeout(()=>{{location.href='http://{targets[1]}/location'}},300);</script>")
    return "".join(parts)


class BrowserTest(WindowTest):
    def setUp(self):
        self.v4 = Sentinel(socket.AF_INET)
        self.v6 = Sentinel(socket.AF_INET6)
        self.fixture = Fixture(hostile_page(self.v4.port, self.v6.port))
        self.fixture.sentinel_port = self.v4.port
        self.addCleanup(self.v4.close)
        self.addCleanup(self.v6.close)
        self.addCleanup(self.fixture.server_close)
        self.addCleanup(self.fixture.shutdown)

    def start(self, bundle=None, extra=None, cwd=None):
        bundle = bundle or self.bundle()
        hosts = {"fixture.example": ["93.184.216.34"], "loopback.example": ["127.0.0.1"],
                 "mixed.example": ["127.0.0.1", "10.0.0.1"], "v6.example": ["::1"],
                 "compatible.example": ["::127.0.0.1"], "local-nat64.example": ["64:ff9b:1::7f00:1"],
                 "6to4.example": ["2002:7f00:1::1"], "site-local.example": ["fec0::1"]}
        env = {"XDG_DATA_HOME": f"{bundle.home}/.local/share",
               "QEL_TEST_BROWSER_HOSTS": json.dumps(hosts),
               "QEL_TEST_BROWSER_UPSTREAM": str(self.fixture.server_address[1])}
        env.update(extra or {})
        self.current = bundle
        bundle.start(extra_env=env, cwd=cwd)
        self.assertIsNotNone(bundle.window(), read(f"{bundle.root}/stderr")[-2000:])
        return bundle

    def command(self, text):
        result = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/org/qel/terminal",
                                 "--method", "org.gtk.Actions.Activate", "browser-test", f"[<'{text}'>]", "{}"],
                                env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=window_test.DESKTOP.bus_address),
                                capture_output=True, text=True, timeout=20)
        if "browser-test" in result.stderr:
            self.skipTest("built without QEL_APP_TEST_HOOKS")
        self.assertEqual(result.returncode, 0, result.stderr + read(f"{self.current.root}/stderr")[-3000:])

    def state(self, bundle):
        path = f"{bundle.root}/pane-state.json"
        if os.path.exists(path):
            os.unlink(path)
        self.command(f"state:{path}")
        return json.loads(wait_for(lambda: read(path)))

    def wait_state(self, bundle, predicate, timeout=60):
        found = wait_for(lambda: predicate(self.state(bundle)), timeout, 0.2)
        state = self.state(bundle)
        self.assertTrue(found, state)
        return state

    def tabs_file(self, bundle):
        return f"{bundle.home}/.local/share/qel-terminal/{APP_ID}/browser-tabs.json"


class Policy(BrowserTest):
    def test_a_hostile_page_reaches_nothing_local(self):
        udp = Sentinel(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        bundle = self.start()
        state = self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        # WebRTC and media streams are off in the page's own settings, whatever WebKit's defaults.
        self.assertEqual((state["webrtc"], state["media_stream"]), (False, False))
        # The fake service's own port joins the targets.
        pid = bundle.record()["pid"]
        listening = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        ports = [line.split()[3].rsplit(":", 1)[1] for line in listening.splitlines() if f"pid={pid}," in line]
        self.assertTrue(ports, listening)
        self.fixture.page = hostile_page(self.v4.port, self.v6.port, int(ports[0]), udp.port)
        self.command("type:http://fixture.example/hostile")
        self.command("press:go")
        wait_for(lambda: ("fixture.example", "/own.png", "") in self.fixture.seen)
        time.sleep(2.0)  # the page's late navigation and frames
        self.assertIn(("fixture.example", "/own.png", ""), self.fixture.seen)
        self.assertEqual(self.v4.connections, 0)
        self.assertEqual(self.v6.connections, 0)
        self.assertEqual(udp.connections, 0)
        for host, path, _ in self.fixture.seen:
            self.assertEqual(host, "fixture.example", path)
        self.assertEqual([line for line in bundle.lines("requests") if "/api/" in line], [])

    def test_the_same_page_in_a_plain_web_view_reaches_the_sentinels(self):
        # Without the pane's filter and guard the page does reach this computer: the sentinels
        # above can see it. The view runs on the test desktop, with its HOME, bus and runtime
        # folder, as the application does.
        env = dict(window_test.DESKTOP.environ(window_test.DESKTOP.folder), GSK_RENDERER="cairo",
                   WEBKIT_DISABLE_DMABUF_RENDERER="1", LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1",
                   ASAN_OPTIONS="detect_leaks=0")
        plain = subprocess.Popen([f"{window_test.BUILD}/bin/qel_plain_view", "http://fixture.example/hostile",
                                  f"http://127.0.0.1:{self.fixture.server_address[1]}"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(plain.wait)
        self.addCleanup(plain.kill)
        self.assertTrue(wait_for(lambda: self.v4.connections > 0 and self.v6.connections > 0),
                        (self.v4.connections, self.v6.connections, self.fixture.seen))

    def test_typed_local_address_is_refused(self):
        bundle = self.start()
        # A host in percent escapes is 127.0.0.1 to a URL parser.
        for tabs, typed in enumerate(["localhost:8080", "https://127.0.0%2E1:8080/"], 1):
            with self.subTest(typed=typed):
                # The new tab has finished loading: its "Ready" must not land after the refusal.
                self.wait_state(bundle, lambda s: len(s["tabs"]) == tabs and
                                s["status"] == "Ready \u00b7 Separate browser profile")
                self.command(f"type:{typed}")
                self.command("press:go")
                state = self.wait_state(bundle, lambda s: s["status"].startswith("This address"))
                self.assertEqual(state["status"],
                                 "This address is unsupported. Local services and credentials are not sent to search.")
                self.command("press:new")
        self.assertNotIn("%2E", read(self.tabs_file(bundle)))

    def test_failed_protection_disables_tabs_and_keeps_the_file(self):
        bundle = self.bundle()
        folder = os.path.dirname(self.tabs_file(bundle))
        os.makedirs(folder)
        saved = b'{"schema":1,"tabs":[]}'
        with open(self.tabs_file(bundle), "wb") as out:
            out.write(saved)
        self.start(bundle, {"QEL_TEST_BROWSER_BROKEN_RULES": "1"})
        state = self.wait_state(bundle, lambda s: s["status"].startswith("Browser protection"))
        self.assertEqual(state["status"], "Browser protection could not start. Navigation disabled.")
        self.command("press:new")
        state = self.wait_state(bundle, lambda s: s["status"].startswith("Browser unavailable"))
        self.assertEqual(state["tabs"], [])
        with open(self.tabs_file(bundle), "rb") as source:
            self.assertEqual(source.read(), saved)


class Restart(BrowserTest):
    def test_tabs_and_cookies_survive_a_restart(self):
        bundle = self.start()
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.command("type:http://fixture.example/cookie")
        self.command("press:go")
        self.wait_state(bundle, lambda s: s["uri"] == "http://fixture.example/cookie" and not s["loading"])
        self.command("press:new")
        self.command("type:http://fixture.example/second")
        self.command("press:go")
        self.wait_state(bundle, lambda s: s["uri"] == "http://fixture.example/second" and not s["loading"])
        self.command("select:0")
        self.wait_state(bundle, lambda s: s["tabs"][0]["selected"])
        path = self.tabs_file(bundle)
        document = json.loads(wait_for(lambda: read(path)))
        self.assertEqual(list(document), ["schema", "selected", "tabs"])
        self.assertEqual([tab["url"] for tab in document["tabs"]],
                         ["http://fixture.example/cookie", "http://fixture.example/second"])
        self.assertEqual(list(document["tabs"][0]), ["id", "url", "title", "keepAwake"])
        self.assertNotIn(" ", read(path).replace("Hostile", ""))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        bundle.stop()

        before = os.stat(path)
        self.fixture.seen.clear()
        self.start(bundle)
        state = self.wait_state(bundle, lambda s: len(s["tabs"]) == 2 and s["uri"] == "http://fixture.example/cookie")
        self.assertEqual([tab["sleeping"] for tab in state["tabs"]], [False, True])
        self.assertEqual(state["views"], 1)
        self.assertTrue(wait_for(lambda: ("fixture.example", "/cookie", "kept=yes") in self.fixture.seen),
                        self.fixture.seen)
        self.command("eval:String(typeof window.webkit?.messageHandlers?.qelWorkspace)")
        self.assertEqual(self.wait_state(bundle, lambda s: s["answer"] != "")["answer"], "undefined")
        after = os.stat(path)
        self.assertEqual(after.st_ino, before.st_ino)  # unchanged bytes were not written again

    def test_two_hundred_saved_tabs_wake_only_the_selected_one(self):
        bundle = self.bundle()
        os.makedirs(os.path.dirname(self.tabs_file(bundle)))
        ids = ["00000000-0000-4000-8000-%012d" % i for i in range(200)]
        document = {"schema": 1, "selected": ids[150],
                    "tabs": [{"id": i, "url": f"http://fixture.example/tab{n}", "title": f"Tab {n}", "keepAwake": False}
                             for n, i in enumerate(ids)]}
        with open(self.tabs_file(bundle), "w") as out:
            json.dump(document, out, separators=(",", ":"))
        self.start(bundle)
        state = self.wait_state(bundle, lambda s: len(s["tabs"]) == 200 and s["uri"] == "http://fixture.example/tab150"
                                 and not s["loading"])
        self.assertEqual(state["views"], 1)
        self.assertEqual([n for n, tab in enumerate(state["tabs"]) if not tab["sleeping"]], [150])
        self.assertEqual([n for n, tab in enumerate(state["tabs"]) if tab["selected"]], [150])
        self.assertTrue(wait_for(lambda: any(path == "/tab150" for _, path, _ in self.fixture.seen)))
        self.assertEqual([path for _, path, _ in self.fixture.seen if path.startswith("/tab")], ["/tab150"])
        self.command("press:new")
        state = self.wait_state(bundle, lambda s: s["status"] == "Browser unavailable or tab limit reached.")
        self.assertEqual(len(state["tabs"]), 200)

    def test_unreadable_files_are_retained(self):
        cases = [b"{not json", b'{"schema":2,"tabs":[]}', b" " * 4000001]
        for saved in cases:
            with self.subTest(size=len(saved)):
                bundle = self.bundle()
                os.makedirs(os.path.dirname(self.tabs_file(bundle)))
                with open(self.tabs_file(bundle), "wb") as out:
                    out.write(saved)
                self.start(bundle)
                # A case that fails or skips stops its application too, or the next case's
                # launch would only wake this one.
                try:
                    state = self.wait_state(bundle, lambda s: s["status"].startswith("Saved browser tabs"))
                    self.assertEqual(state["status"], "Saved browser tabs could not be read. The saved file was retained.")
                    self.command("press:new")
                    self.wait_state(bundle, lambda s: len(s["tabs"]) == 1)
                    with open(self.tabs_file(bundle), "rb") as source:
                        self.assertEqual(source.read(), saved)
                finally:
                    bundle.stop()


class Detach(BrowserTest):
    def test_detach_opens_the_browser_window_and_closing_it_docks(self):
        bundle = self.start()
        self.wait_state(bundle, lambda s: s["protection"] == "ready")
        # The workspace page reserves the browser's area; the pane is shown over it.
        main = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        before = screen.screen(window_test.DESKTOP.display)
        bundle.keys(main, "F4")
        state = self.wait_state(bundle, lambda s: s["visible"] and "view_box" in s)
        # On the screen: the pane's page, over the workspace.
        shown = screen.wait_shown(window_test.DESKTOP.display, main, before, state["view_box"])
        self.assertTrue(shown.shown(), shown)
        before = screen.screen(window_test.DESKTOP.display)
        # The holder's frame inset by 30 on every side: the same decorations, so the client
        # areas differ by the same amounts. There from its first look on the screen until it
        # shows what it drew.
        main_box = screen.client_box(window_test.DESKTOP.display, main)
        expected = (main_box[0] + 30, main_box[1] + 30, main_box[2] - 60, main_box[3] - 60)
        placed = lambda box: all(abs(a - b) <= 2 for a, b in zip(box, expected))
        search = lambda: window_test.DESKTOP.x("xdotool", "search", "--name", "^QEL Browser$").split()
        drawn = lambda: "test: first frame QEL Browser" in read(f"{bundle.root}/stderr").splitlines()
        self.command("press:detach")
        looks = screen.watch_first_frames(
            window_test.DESKTOP.display, lambda: next(iter(search()), None),
            lambda looks: looks and placed(looks[-1].box) and drawn() and
            screen.showing(window_test.DESKTOP.display, search()[0], before).shown(), step=16)
        self.assertTrue(looks)
        self.assertEqual([look.box for look in looks if not placed(look.box)], [], expected)
        state = self.wait_state(bundle, lambda s: s["detached"])
        window = wait_for(lambda: window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^QEL Browser$").split())
        self.assertTrue(window)
        # The holder's frame inset by 30 on every side: the same decorations, so the client
        # areas differ by the same amounts.
        def geometry(window_id):
            text = window_test.DESKTOP.x("xdotool", "getwindowgeometry", window_id)
            position = text.split("Position: ")[1].split(" ")[0].split(",")
            size = text.split("Geometry: ")[1].strip().split("x")
            return [int(position[0]), int(position[1]), int(size[0]), int(size[1])]
        expected = [a + b for a, b in zip(geometry(main), [30, 30, -60, -60])]
        self.assertTrue(wait_for(lambda: all(abs(a - b) <= 2 for a, b in zip(geometry(window[0]), expected))),
                        (geometry(window[0]), expected))
        shown = screen.wait_shown(window_test.DESKTOP.display, window[0], before)  # there, within the main window
        self.assertTrue(shown.shown(), shown)
        self.assertTrue(bundle.wait_line("page.log", "hide"))
        window_test.DESKTOP.x("wmctrl", "-i", "-c", window[0])
        state = self.wait_state(bundle, lambda s: not s["detached"])
        self.assertFalse(state["detached"])
        self.assertTrue(bundle.wait_line("page.log", "show"))
        # The workspace heard of each move once.
        time.sleep(0.5)
        self.assertEqual([line for line in bundle.lines("page.log") if line in ("hide", "show")], ["hide", "show"])

    def test_the_options_menu_answers_in_every_window_the_pane_moves_to(self):
        """The "•••" menu, clicked as a person does, in the main window, in the detached window,
        in the main window again once docked, and once more after the main window has moved:
        each time it pops up with its five rows drawn and none chosen, the row under the pointer
        lights up, and a click on "Toggle inspection for this tab" runs it and closes the menu;
        the arrow keys and Enter do the same."""
        bundle = self.start()
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        main = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))

        def show_pane():  # in an area of the workspace that holds the whole toolbar
            window_test.activate_test_hook(self, "test-eval", "[<'window.webkit.messageHandlers.qelWorkspace."
                                           "postMessage({action:\"layout\",x:20,y:20,width:900,height:600})'>]")
            self.wait_state(bundle, lambda s: s["visible"] and s.get("view_box", [0, 0, 0, 0])[2] > 800)
        show_pane()
        inspectable = [self.state(bundle)["inspectable"]]

        def menu_runs_inspection(window, where, by_keys=False):
            window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", window)
            left, top, width, height = self.wait_state(bundle, lambda s: s["options_box"])["options_box"]
            window_test.DESKTOP.x("xdotool", "mousemove", "--sync", "--window", window, left + width // 2,
                                  top + height // 2, "click", "1")
            state = self.wait_state(bundle, lambda s: s.get("menu") and len(s["menu"]["rows"]) == 5)
            menu = state["menu"]["window"]
            origin = screen.client_box(window_test.DESKTOP.display, menu)
            rows = [(origin[0] + x, origin[1] + y, width, height) for x, y, width, height in state["menu"]["rows"]]
            # Once painted, each row shows its text on the menu's one ground, none chosen.
            self.assertTrue(wait_for(lambda: drawn(rows) and len(set(grounds(rows))) == 1, 10, 0.1),
                            (where, [hex(ground) for ground in grounds(rows)]))
            menu_ground = grounds(rows)[0]
            if by_keys:
                # The arrow keys choose the first row, then the next ones; Enter runs the fourth.
                window_test.DESKTOP.x("xdotool", "key", "Down")
                self.assertTrue(wait_for(lambda: chosen(rows, menu_ground) == [0], 10, 0.1),
                                (where, [hex(ground) for ground in grounds(rows)]))
                window_test.DESKTOP.x("xdotool", "key", "Down", "Down", "Down")
                self.assertTrue(wait_for(lambda: chosen(rows, menu_ground) == [3], 10, 0.1),
                                (where, [hex(ground) for ground in grounds(rows)]))
                window_test.DESKTOP.x("xdotool", "key", "Return")
            else:
                # The pointer on "Toggle inspection for this tab" lights that row up; a click runs it.
                x, y, width, height = rows[3]
                window_test.DESKTOP.x("xdotool", "mousemove", "--sync", x + width // 2, y + height // 2)
                self.assertTrue(wait_for(lambda: chosen(rows, menu_ground) == [3], 10, 0.1),
                                (where, [hex(ground) for ground in grounds(rows)]))
                window_test.DESKTOP.x("xdotool", "click", "1")
            inspectable[0] = not inspectable[0]
            status = ("Inspection enabled for this tab. Right-click the page and choose Inspect Element. Use Web "
                      "Inspector for DOM, console and network details.") if inspectable[0] else \
                "Inspection disabled for this tab"
            state = self.wait_state(bundle, lambda s: s["status"] == status and not s.get("menu"), 20)
            self.assertEqual(state["inspectable"], inspectable[0], where)

        def looks(rows):
            return [collections.Counter(screen.screen(window_test.DESKTOP.display, box).pixels) for box in rows]

        def grounds(rows):
            return [look.most_common(1)[0][0] & 0xFFFFFF for look in looks(rows)]

        def drawn(rows):  # some text on every row
            return all(len(look) > 2 for look in looks(rows))

        def chosen(rows, menu_ground):
            return [index for index, ground in enumerate(grounds(rows)) if ground != menu_ground]

        menu_runs_inspection(main, "main window")
        self.command("press:detach")
        self.wait_state(bundle, lambda s: s["detached"] and s["options_box"])
        detached = wait_for(lambda: window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--name",
                                                          "^QEL Browser$").split())
        self.assertTrue(detached)
        # Drawn, and at its place over the main window (it is placed again once framed).
        main_box = screen.client_box(window_test.DESKTOP.display, main)
        placed = lambda: [abs(a - b - 30) <= 2 for a, b in
                          zip(screen.client_box(window_test.DESKTOP.display, detached[0])[:2], main_box[:2])]
        self.assertTrue(wait_for(lambda: all(placed()) and
                                 "test: first frame QEL Browser" in read(f"{bundle.root}/stderr")))
        menu_runs_inspection(detached[0], "detached window")
        menu_runs_inspection(detached[0], "detached window, keys", by_keys=True)
        window_test.DESKTOP.x("wmctrl", "-i", "-c", detached[0])
        self.wait_state(bundle, lambda s: not s["detached"])
        self.assertTrue(bundle.wait_line("page.log", "show"))
        show_pane()
        menu_runs_inspection(main, "docked")
        menu_runs_inspection(main, "docked, keys", by_keys=True)
        before = screen.client_box(window_test.DESKTOP.display, main)
        window_test.DESKTOP.x("xdotool", "windowmove", "--sync", main, 370, 300)
        self.assertTrue(wait_for(lambda: screen.client_box(window_test.DESKTOP.display, main)[:2] != before[:2]))
        menu_runs_inspection(main, "moved main window")


if __name__ == "__main__":
    unittest.main()
