#!/usr/bin/env python3
"""The memory saver and the draft guard inside the built QELTerminal (test build), in the
harness of browser_window_test.py: real pages from the fixture server, the pane's clock moved
on through the test hook, and low-memory warnings from a fake system monitor on a private bus
that DBUS_SYSTEM_BUS_ADDRESS names."""
import http.server
import io
import os
import struct
import subprocess
import sys
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_window_test  # noqa: E402
from browser_window_test import BrowserTest, Fixture, FixturePages  # noqa: E402
import window_test  # noqa: E402
from window_test import read, wait_for  # noqa: E402

setUpModule = window_test.setUpModule
tearDownModule = window_test.tearDownModule


def tone():
    """One second of a quiet 440 Hz tone as WAV."""
    out = io.BytesIO()
    with wave.open(out, "wb") as sound:
        sound.setnchannels(1)
        sound.setsampwidth(2)
        sound.setframerate(8000)
        sound.writeframes(b"".join(struct.pack("<h", (i // 9 % 2) * 2000) for i in range(8000)))
    return out.getvalue()


FORM = ("<!doctype html><title>TITLE</title><body>"
        "<input id=text value=initial><textarea id=area>notes</textarea>"
        "<select id=single><option>one<option>two</select>"
        "<select id=multi multiple><option>a<option>b</select>"
        "<input id=box type=checkbox><input id=file type=file>"
        "<div id=edit contenteditable>rich</div><div id=fixed contenteditable=false tabindex=0>fixed</div>"
        "<video id=media muted loop src='/tone.wav'></video>")
# A page that hides every edit from its own world.
PATCHED = FORM + ("<script>const real=Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,'value');"
                  "Object.defineProperty(HTMLInputElement.prototype,'value',{get(){return this.defaultValue},"
                  "set(v){real.set.call(this,v)}});</script>")


class Pages(FixturePages):
    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/tone.wav":
            body, kind = tone(), "audio/wav"
        elif path.startswith("/form") or path.startswith("/page"):
            body, kind = FORM.replace("TITLE", path[1:]).encode(), "text/html"
        elif path == "/patched":
            body, kind = PATCHED.replace("TITLE", "patched").encode(), "text/html"
        elif path == "/hold":  # answered once the test lets go: a synchronous request blocks its page
            self.server.seen.append((self.headers.get("Host", ""), self.path, ""))
            self.server.go_on.wait(120)
            body, kind = b"go", "text/plain"
        else:
            return super().do_GET()
        if path != "/hold":
            self.server.seen.append((self.headers.get("Host", ""), self.path, ""))
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Pane(BrowserTest):
    def setUp(self):
        super().setUp()
        self.fixture.shutdown()
        self.fixture.server_close()
        self.fixture = Fixture("")
        self.fixture.RequestHandlerClass = Pages
        self.fixture.sentinel_port = self.v4.port
        self.fixture.go_on = threading.Event()
        self.addCleanup(self.fixture.server_close)
        self.addCleanup(self.fixture.shutdown)
        self.addCleanup(self.fixture.go_on.set)

    def start(self, bundle=None, extra=None):
        bundle = super().start(bundle, extra)
        # A loaded machine can take longer than the pane's 0.3 s to answer a question to a page,
        # and an unanswered one keeps the page: here pages have all the time they need.
        self.command("probe-time-out:60")
        return bundle

    def command(self, text):
        # As GVariant text: scripts hold both kinds of quotes.
        quoted = '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
        result = subprocess.run(["gdbus", "call", "--session", "--dest", browser_window_test.APP_ID,
                                 "--object-path", "/org/qel/terminal", "--method", "org.gtk.Actions.Activate",
                                 "browser-test", f"[<{quoted}>]", "{}"],
                                env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=window_test.DESKTOP.bus_address),
                                capture_output=True, text=True, timeout=20)
        if "browser-test" in result.stderr:
            self.skipTest("built without QEL_APP_TEST_HOOKS")
        self.assertEqual(result.returncode, 0, result.stderr + read(f"{self.current.root}/stderr")[-3000:])

    def open(self, bundle, path, new=True):
        if new:
            count = len(self.state(bundle)["tabs"])
            self.command("press:new")
            self.wait_state(bundle, lambda s: len(s["tabs"]) == count + 1)
        self.command(f"type:http://fixture.example{path}")
        self.command("press:go")
        self.wait_state(bundle, lambda s: s["uri"] == f"http://fixture.example{path}" and not s["loading"])

    def eval(self, bundle, script):
        self.command(f"eval:{script}")
        return self.wait_state(bundle, lambda s: s["answer"] != "")["answer"]

    def probe(self, bundle):
        self.command("probe")
        return self.wait_state(bundle, lambda s: s["answer"] in ("discard", "keep"))["answer"]

    def reloaded(self, bundle, path, action):
        """Runs `action` and waits until the page was requested again and has loaded."""
        count = self.requests(path)
        action()
        self.assertTrue(wait_for(lambda: self.requests(path) > count), self.fixture.seen)
        self.wait_state(bundle, lambda s: not s["loading"])

    def requests(self, path):
        return sum(1 for _, seen, _ in self.fixture.seen if seen == path)


class Draft(Pane):
    def test_the_probe_answers_for_real_pages(self):
        bundle = self.start()
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.open(bundle, "/form", new=False)
        q = "document.getElementById"
        cases = [
            ("an untouched form", "", "discard"),
            ("typed text", f"{q}('text').value='typed'", "keep"),
            ("the initial text typed back", f"{q}('text').value='typed';{q}('text').value='initial'", "discard"),
            ("a textarea edit", f"{q}('area').value='more'", "keep"),
            ("single select moved to its second option", f"{q}('single').selectedIndex=1", "keep"),
            ("multiple select with nothing selected", f"{q}('multi').selectedIndex=-1", "discard"),
            ("a checked checkbox", f"{q}('box').checked=true", "keep"),
            ("a chosen file", f"const d=new DataTransfer();d.items.add(new File(['x'],'a.txt'));{q}('file').files=d.files", "keep"),
            ("focus in editable content", f"{q}('edit').focus()", "keep"),
            ("focus in content that is not editable", f"{q}('fixed').focus()", "discard"),
        ]
        for name, edit, expected in cases:
            with self.subTest(name):
                # A clean page reloads without a question; an edited one is reloaded by the page.
                self.reloaded(bundle, "/form", lambda: self.command("press:reload"))
                if edit:
                    self.eval(bundle, edit + ";'done'")
                self.assertEqual(self.probe(bundle), expected)
                if expected == "keep":
                    self.reloaded(bundle, "/form", lambda: self.eval(bundle, "location.reload();'done'"))

    def test_a_page_cannot_hide_an_edit_or_silence_the_probe(self):
        bundle = self.start()
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.open(bundle, "/patched", new=False)
        self.eval(bundle, "document.getElementById('text').value='typed'")
        self.assertEqual(self.eval(bundle, "document.getElementById('text').value"), "initial")  # the page's own world
        self.assertEqual(self.probe(bundle), "keep")
        # A busy page (blocked in a synchronous request that the server holds) does not answer
        # within 0.3 s.
        self.open(bundle, "/form", new=False)
        self.assertEqual(self.probe(bundle), "discard")
        self.eval(bundle, "setTimeout(()=>{const r=new XMLHttpRequest();r.open('GET','/hold',false);r.send()});'busy'")
        self.assertTrue(wait_for(lambda: self.requests("/hold") == 1), self.fixture.seen)
        self.command("probe-time-out:0.3")
        self.assertEqual(self.probe(bundle), "keep")
        self.fixture.go_on.set()

    def test_reload_asks_only_for_unsaved_input(self):
        bundle = self.start()
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.open(bundle, "/form", new=False)
        windows = self.state(bundle)["windows"]
        self.command("press:reload")
        self.assertTrue(wait_for(lambda: self.requests("/form") == 2), self.fixture.seen)
        self.wait_state(bundle, lambda s: not s["loading"])
        self.eval(bundle, "document.getElementById('text').value='typed'")
        self.command("press:reload")
        state = self.wait_state(bundle, lambda s: s["windows"] == windows + 1)
        time.sleep(0.5)
        self.assertEqual(self.requests("/form"), 2)
        self.assertEqual(state["uri"], "http://fixture.example/form")


def descendants(pid):
    """Pids and names of every process below `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read(f"/proc/{entry}/stat")
            if stat:
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), name)
    found, frontier = {}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, name) in parents.items():
            if ppid == parent and child not in found:
                found[child] = name
                frontier.append(child)
    return found


class Saver(Pane):
    def low_memory_bus(self):
        bus = window_test.SessionBus(window_test.DESKTOP.folder, window_test.DESKTOP.display)
        self.addCleanup(bus.close)
        address = bus.address
        monitor = subprocess.Popen([f"{window_test.BUILD}/bin/qel_fake_low_memory_monitor"],
                                   env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (monitor.stdin.close(), monitor.wait()))
        self.assertEqual(monitor.stdout.readline(), b"ready\n")
        return address, monitor

    def web_processes(self, bundle):
        return {pid for pid, name in descendants(bundle.process.pid).items() if name.startswith("WebKitWebProces")}

    def test_idle_tabs_sleep_and_wake(self):
        address, monitor = self.low_memory_bus()
        bundle = self.start(extra={"DBUS_SYSTEM_BUS_ADDRESS": address})
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.command("press:saver")  # off while the tabs are made
        self.wait_state(bundle, lambda s: not s["saver"])
        # 0 edited form, 1 playing video, 2 paused video, 3 kept awake, 4 inspected, 5 and 6
        # plain pages, 7 selected.
        self.open(bundle, "/page0", new=False)
        self.eval(bundle, "document.getElementById('text').value='typed'")
        self.open(bundle, "/page1")
        self.eval(bundle, "document.getElementById('media').play();'started'")
        self.assertTrue(wait_for(lambda: self.eval(bundle, "String(!document.getElementById('media').paused)") == "true"))
        self.open(bundle, "/page2")
        self.open(bundle, "/page3")
        self.command("press:keep")
        self.open(bundle, "/page4")
        self.command("inspect")
        for n in (5, 6, 7):
            self.open(bundle, f"/page{n}")
        state = self.state(bundle)
        self.assertEqual(state["views"], 8)
        before = self.web_processes(bundle)

        self.command("clock:700")  # switched off: the timer's pass does nothing (it runs within the command)
        self.assertEqual(self.state(bundle)["views"], 8)
        self.command("press:saver")  # on: a pass at once
        state = self.wait_state(bundle, lambda s: s["views"] == 5)
        self.assertEqual([n for n, tab in enumerate(state["tabs"]) if tab["sleeping"]], [2, 5, 6])
        self.assertEqual(state["tabs"][5]["title"], "page5")
        # Their web processes end, but for one that WebKit may keep, page-less, for its next
        # page (as it does after a tab is closed).
        self.assertTrue(wait_for(lambda: len(before - self.web_processes(bundle)) >= 2),
                        (before, self.web_processes(bundle)))
        time.sleep(1.0)  # nothing more sleeps
        self.assertEqual(self.state(bundle)["views"], 5)

        # A sleeping tab shown again loads its address afresh.
        self.assertEqual(self.requests("/page5"), 1)
        self.command("select:5")
        self.wait_state(bundle, lambda s: s["uri"] == "http://fixture.example/page5" and not s["loading"])
        self.assertEqual(self.requests("/page5"), 2)
        self.command("select:7")
        # Memory pressure ignores the times: the tab hidden a moment ago sleeps.
        monitor.stdin.write(b"50\n")
        monitor.stdin.flush()
        self.assertEqual(monitor.stdout.readline(), b"sent 50\n")
        state = self.wait_state(bundle, lambda s: s["tabs"][5]["sleeping"])
        self.assertEqual(state["views"], 5)
        # Without pressure, a tab hidden for 600 s sleeps at the timer's next pass.
        self.command("select:5")
        self.wait_state(bundle, lambda s: s["uri"] == "http://fixture.example/page5" and not s["loading"])
        self.command("select:7")
        time.sleep(1.0)
        self.assertFalse(self.state(bundle)["tabs"][5]["sleeping"])
        self.command("clock:700")
        self.wait_state(bundle, lambda s: s["tabs"][5]["sleeping"])

    def test_a_touched_tab_stays_awake_until_idle(self):
        bundle = self.start()
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.command("press:saver")
        self.wait_state(bundle, lambda s: not s["saver"])
        self.open(bundle, "/page0", new=False)
        for n in range(1, 7):
            self.open(bundle, f"/page{n}")
        # A press inside the pane, in its own window, touches the selected tab.
        self.command("select:0")
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        bundle.keys(bundle.window(), "F4")  # the pane over the workspace, then in its own window
        self.wait_state(bundle, lambda s: s["visible"])
        self.command("press:detach")
        self.wait_state(bundle, lambda s: s["detached"])
        window = wait_for(lambda: window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--name",
                                                          "^QEL Browser$").split(), 20)
        self.assertTrue(window)
        # The pane sees a press before the page does: once the page has one, the tab was touched.
        self.eval(bundle, "window.presses=0;addEventListener('mousedown',()=>presses++,true);'counting'")

        def press():
            window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", window[0])
            window_test.DESKTOP.x("xdotool", "mousemove", "--window", window[0], "300", "300", "click", "1")
            return self.eval(bundle, "String(presses)") != "0"
        self.assertTrue(wait_for(press, 20, 0.5))
        self.command("select:1")
        self.command("press:saver")  # seven awake tabs: every untouched background tab sleeps
        state = self.wait_state(bundle, lambda s: s["views"] == 2)
        self.assertEqual([n for n, tab in enumerate(state["tabs"]) if not tab["sleeping"]], [0, 1])
        self.command("clock:130")  # idle now, but hidden for less than 600 s among two awake tabs
        time.sleep(1.0)
        self.assertFalse(self.state(bundle)["tabs"][0]["sleeping"])
        self.command("clock:500")
        self.wait_state(bundle, lambda s: s["tabs"][0]["sleeping"])


if __name__ == "__main__":
    unittest.main()
