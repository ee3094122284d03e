#!/usr/bin/env python3
"""What pages may ask of the browser pane inside the built QELTerminal (test build) under Xvfb:
page dialogs answered with xdotool, permissions, downloads through the real save panel, files
dropped on a page, and the guard's refusals, which are never a download.
The harness is browser_window_test's: public-looking names reach this test's fixture server
through the guard, and the sentinels on 127.0.0.1 and ::1 count whatever gets out."""
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_window_test  # noqa: E402
from browser_window_test import BrowserTest, Sentinel, window_test  # noqa: E402
from window_test import read, wait_for  # noqa: E402

setUpModule = window_test.setUpModule
tearDownModule = window_test.tearDownModule

BLOCKED = "Page dialog blocked. Use Browser options to allow dialogs again."
FILE_BODY = bytes(range(256)) * 256  # 64 KiB


class Pages(http.server.ThreadingHTTPServer):
    """The fixture web: pages by path, files to download, a body cut short, redirects home."""

    daemon_threads = True

    def __init__(self, sentinel_port):
        self.sentinel_port = sentinel_port
        self.seen = []
        self.go_on = threading.Event()  # answers the pages' requests for "/wait"
        super().__init__(("127.0.0.1", 0), PageHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


PAGES = {
    "/alerts": "<title>Alerts</title><script>onload=()=>setTimeout(()=>{for(let i=0;i<4;i++)alert('alert '+i);"
               "fetch('/done?alerts')},300)</script>",
    "/long": "<title>Long</title><script>onload=()=>{alert('x'.repeat(10000));fetch('/done?long')}</script>",
    "/confirm": "<title>Confirm</title><script>onload=()=>{fetch('/answer?confirm='+confirm('Sure?'))}</script>",
    "/prompt": "<title>Prompt</title><script>onload=()=>{fetch('/answer?prompt='+prompt('Name?','dflt'))}</script>",
    # Pages that act once the test lets them go on (their request for "/wait" is answered).
    "/background": "<title>Background</title><script>fetch('/wait').then(()=>{fetch('/answer?background='+"
                   "confirm('From behind'))})</script>",
    "/leave": "<title>Leave</title><script>onbeforeunload=e=>{e.preventDefault();e.returnValue='stay'}</script>"
              "<a id=a href='/done?left'>away</a>",
    "/permissions": "<title>Permissions</title><script>"
                    "const say=(k,v)=>fetch('/answer?'+k+'='+encodeURIComponent(v));"
                    "navigator.geolocation.getCurrentPosition(()=>say('location','granted'),e=>say('location','denied'+e.code));"
                    "Notification.requestPermission().then(p=>say('notifications',p));"
                    "(navigator.mediaDevices?navigator.mediaDevices.getUserMedia({video:true,audio:true})"
                    ".then(()=>say('camera','granted'),e=>say('camera',e.name)):say('camera','unavailable'));"
                    "document.addEventListener('pointerlockchange',()=>say('pointerlock','locked'));"
                    "document.addEventListener('pointerlockerror',()=>say('pointerlock','refused'));"
                    "onmousedown=()=>{const p=document.body.requestPointerLock();if(p&&p.catch)p.catch(()=>0)};"
                    "</script><body style='height:100vh;margin:0'>",
    "/upload": "<title>Upload</title><body style='margin:0'><input id=f type=file multiple "
               "style='width:100vw;height:100vh'><script>f.onchange=()=>fetch('/answer?upload='+"
               "[...f.files].map(x=>x.name).join(','))</script>",
    "/later-download": "<title>Later</title><script>fetch('/wait').then(()=>{location.href='/file.bin'})</script>",
    # loopback.example is 127.0.0.1: the guard refuses it.
    "/frame-local": "<title>Framed</title><iframe src='https://loopback.example/file.bin'></iframe>"
                    "<script>onload=()=>fetch('/done?framed')</script>",
}


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.seen.append(self.path)
        path = self.path.split("?")[0]
        if path in PAGES:
            self.send(200, PAGES[path].encode(), [("Content-Type", "text/html")])
        elif path == "/file.bin":
            self.send(200, FILE_BODY, [("Content-Type", "application/octet-stream"),
                                       ("Content-Disposition", 'attachment; filename="../folder/a.bin"')])
        elif path == "/cut.bin":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/wait":
            self.server.go_on.wait(120)
            self.send(200, b"go", [("Content-Type", "text/plain")])
        elif path == "/download-redirect":
            self.send(302, b"", [("Location", f"http://127.0.0.1:{self.server.sentinel_port}/file.bin")])
        else:
            self.send(200, b"ok", [("Content-Type", "text/plain")])


class PagesTest(BrowserTest):
    def setUp(self):
        self.v4 = Sentinel(socket.AF_INET)
        self.v6 = Sentinel(socket.AF_INET6)
        self.fixture = Pages(self.v4.port)
        for closing in (self.v4.close, self.v6.close, self.fixture.server_close, self.fixture.shutdown,
                        self.fixture.go_on.set):
            self.addCleanup(closing)

    def open_pane(self, extra=None, bundle=None, cwd=None):
        """The application with the pane shown over the workspace, its one tab ready."""
        bundle = self.start(bundle, extra=extra, cwd=cwd)
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        bundle.keys(bundle.window(), "F4")
        self.wait_state(bundle, lambda s: s["visible"])
        return bundle

    def go(self, bundle, path):
        self.command(f"type:http://fixture.example{path}")
        self.command("press:go")

    def windows(self, bundle):
        return window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--pid", str(bundle.process.pid)).split()

    def dialog_window(self, name, timeout=30):
        found = wait_for(lambda: window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--name",
                                                        f"^{name}$").split(), timeout)
        self.assertTrue(found, f"no window named {name}")
        return found[0]

    def answer(self, window, *keys):
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        window_test.DESKTOP.x("xdotool", "key", "--clearmodifiers", *keys)

    def new_tab_in_front(self, bundle):
        """Opens a new tab and waits until it has loaded, then lets the pages go on: the new tab's
        "Ready" is then on the status line already, and what a background tab does afterwards is
        what the line shows. (An item that says something else on the line comes first, so that
        the background page's own "Ready" is not taken for the new tab's.)"""
        self.command("menu:reset-dialogs")
        self.wait_state(bundle, lambda s: s["status"] == "Page dialogs enabled")
        self.command("press:new")
        self.wait_state(bundle, lambda s: len(s["tabs"]) == 2 and s["tabs"][1]["selected"] and
                        s["status"] == "Ready \u00b7 Separate browser profile")
        self.fixture.go_on.set()

    def seen(self, prefix, timeout=30):
        found = wait_for(lambda: [path for path in self.fixture.seen if path.startswith(prefix)], timeout)
        self.assertTrue(found, (prefix, self.fixture.seen))
        return found


class Dialogs(PagesTest):
    def test_three_alerts_then_blocked_until_allowed_again(self):
        bundle = self.open_pane()
        self.go(bundle, "/alerts")
        for i in range(3):
            state = self.wait_state(bundle, lambda s: len(s["dialogs"]) == 1)
            self.assertEqual(state["dialogs"][0]["text"], "fixture.example")
            self.assertEqual(state["dialogs"][0]["secondary"], f"alert {i}")
            # Space presses the focused "OK"; a Return that the server repeats under load would
            # reach the address field once the dialog is gone.
            self.answer(self.dialog_window("fixture.example"), "space")
            self.wait_state(bundle, lambda s: s["dialogs"] == [] or s["dialogs"][0]["secondary"] != f"alert {i}")
        self.seen("/done?alerts")
        state = self.wait_state(bundle, lambda s: s["status"] == BLOCKED)
        self.assertEqual(state["dialogs"], [])

        self.command("menu:reset-dialogs")
        self.wait_state(bundle, lambda s: s["status"] == "Page dialogs enabled")
        self.fixture.seen.clear()
        self.command("eval:location.reload();1")  # a reload keeps the policy; the reset gave three again
        for i in range(3):
            self.wait_state(bundle, lambda s: len(s["dialogs"]) == 1 and s["dialogs"][0]["secondary"] == f"alert {i}")
            self.answer(self.dialog_window("fixture.example"), "space")
        self.seen("/done?alerts")
        self.wait_state(bundle, lambda s: s["status"] == BLOCKED)

    def test_long_message_confirm_prompt_and_leaving(self):
        bundle = self.open_pane()
        self.go(bundle, "/long")
        state = self.wait_state(bundle, lambda s: len(s["dialogs"]) == 1)
        self.assertEqual(state["dialogs"][0]["secondary"], "x" * 4000)
        self.answer(self.dialog_window("fixture.example"), "space")
        self.seen("/done?long")

        # Confirm: the default button is "Cancel"; "OK" is the second one.
        self.go(bundle, "/confirm")
        self.wait_state(bundle, lambda s: len(s["dialogs"]) == 1)
        self.answer(self.dialog_window("fixture.example"), "Return")
        self.seen("/answer?confirm=false")
        self.command("menu:reset-dialogs")
        self.fixture.seen.clear()
        self.command("eval:location.reload();1")
        self.wait_state(bundle, lambda s: len(s["dialogs"]) == 1)
        self.answer(self.dialog_window("fixture.example"), "Tab", "space")
        self.seen("/answer?confirm=true")

        self.go(bundle, "/prompt")  # a new address: a fresh policy
        self.wait_state(bundle, lambda s: len(s["dialogs"]) == 1)
        window = self.dialog_window("fixture.example")
        self.answer(window, "ctrl+a")
        window_test.DESKTOP.x("xdotool", "type", "--delay", "20", "typed")
        self.answer(window, "Tab", "Tab", "Tab", "space")
        self.seen("/answer?prompt=typed")
        self.wait_state(bundle, lambda s: s["dialogs"] == [])

        # Leaving a page that asks to stay needs no dialog.
        self.go(bundle, "/leave")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/leave") and not s["loading"])
        self.command('eval:document.getElementById("a").click();"clicked"')
        self.seen("/done?left")
        self.assertEqual(self.state(bundle)["dialogs"], [])

    def test_a_background_tab_gets_false_and_no_window(self):
        bundle = self.open_pane()
        self.go(bundle, "/background")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/background") and not s["loading"])
        self.seen("/wait")
        self.new_tab_in_front(bundle)
        self.seen("/answer?background=false")
        state = self.wait_state(bundle, lambda s: s["status"] == BLOCKED)
        self.assertEqual(state["dialogs"], [])
        self.assertEqual(len(self.windows(bundle)), 1)

    def test_upload_offers_files_of_the_tab_in_view(self):
        bundle = self.open_pane()
        chosen = f"{bundle.root}/chosen.txt"
        with open(chosen, "w") as out:
            out.write("upload")
        self.go(bundle, "/upload")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/upload") and not s["loading"])
        main = bundle.window()
        x, y, width, height = self.state(bundle)["view_box"]
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", main)
        window_test.DESKTOP.x("xdotool", "mousemove", "--window", main, x + width // 2, y + height // 2, "click", "1")
        panel = self.dialog_window("Choose files for fixture.example")
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", panel)
        window_test.DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+l")
        window_test.DESKTOP.x("xdotool", "type", "--delay", "10", chosen)
        time.sleep(0.5)
        window_test.DESKTOP.x("xdotool", "key", "--clearmodifiers", "Return")
        self.seen("/answer?upload=chosen.txt")
        self.assertEqual(self.state(bundle)["dialogs"], [])

    def test_permissions_are_denied_without_a_window(self):
        bundle = self.open_pane()
        self.go(bundle, "/permissions")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/permissions") and not s["loading"])
        # Pointer lock needs a click in the page.
        main = bundle.window()
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", main)
        x, y, width, height = self.state(bundle)["view_box"]
        window_test.DESKTOP.x("xdotool", "mousemove", "--window", main, x + width // 2, y + height // 2, "click", "1")
        answers = {}
        def collect():
            for path in self.fixture.seen:
                if path.startswith("/answer?"):
                    key, _, value = path[len("/answer?"):].partition("=")
                    answers[key] = value
            return len(answers) == 4
        self.assertTrue(wait_for(collect), answers)
        self.assertEqual(answers["location"], "denied1")
        self.assertEqual(answers["notifications"], "denied")
        self.assertIn(answers["camera"], ("NotAllowedError", "unavailable"))
        self.assertEqual(answers["pointerlock"], "refused")
        self.assertEqual(len(self.windows(bundle)), 1)
        self.assertEqual(self.state(bundle)["dialogs"], [])


class Downloads(PagesTest):
    def setUp(self):
        super().setUp()
        # Beside the bundle rather than in /tmp: WebKit's processes may see a /tmp of their own.
        staging = f"{window_test.BUILD}/app-window-tests"
        os.makedirs(staging, exist_ok=True)
        self.folder = tempfile.mkdtemp(prefix="downloads-", dir=staging)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def save_as(self, bundle, path, replace=False):
        """Answers the save panel with the path, as a person types it."""
        panel = self.dialog_window("Save download from fixture.example")
        named = lambda s: [d for d in s["dialogs"] if d.get("name") == path]
        for attempt in range(3):
            window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", panel)
            window_test.DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+a")
            window_test.DESKTOP.x("xdotool", "type", "--delay", "10", path)
            if wait_for(lambda: named(self.state(bundle)), 15, 0.2):
                break
        window_test.DESKTOP.x("xdotool", "key", "--clearmodifiers", "Return")
        if replace:  # the panel's own question about replacing: say yes, the pane keeps the file anyway
            asks = lambda: [d for d in self.state(bundle)["dialogs"] if "replace" in d.get("text", "")]
            self.assertTrue(wait_for(asks, 20, 0.2), self.state(bundle))
            question = wait_for(lambda: [w for w in self.windows(bundle) if w != panel and w != bundle.window() and
                                         window_test.DESKTOP.x("xdotool", "getwindowname", w).strip() == ""])
            self.assertTrue(question, self.windows(bundle))
            window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", question[-1])
            window_test.DESKTOP.x("xdotool", "key", "--clearmodifiers", "alt+r")
        self.wait_state(bundle, lambda s: s["dialogs"] == [])

    def attributes(self, path):
        return {name: os.getxattr(path, name, follow_symlinks=False).decode()
                for name in os.listxattr(path, follow_symlinks=False) if name.startswith("user.xdg.")}

    def test_saved_file_is_marked_with_its_origin_and_reported_once(self):
        bundle = self.open_pane()
        self.go(bundle, "/file.bin?x=1#frag")
        state = self.wait_state(bundle, lambda s: s["status"] == "Download started")
        self.assertEqual(state["downloads"], 1)
        self.dialog_window("Save download from fixture.example")
        time.sleep(0.5)  # the page's own load failure has come and gone
        self.assertEqual(self.state(bundle)["status"], "Download started")
        target = f"{self.folder}/saved.bin"
        self.save_as(bundle, target)
        state = self.wait_state(bundle, lambda s: s["status"] != "Download started")
        self.assertEqual(state["status"], "Download complete")
        self.assertEqual(state["downloads"], 0)
        with open(target, "rb") as saved:
            self.assertEqual(saved.read(), FILE_BODY)
        self.assertEqual(self.attributes(target), {"user.xdg.origin.url": "http://fixture.example",
                                                   "user.xdg.referrer.url": "http://fixture.example"})

    def test_the_panel_opens_in_the_downloads_folder(self):
        # Started from "/", as a launcher starts it; the person keeps downloads in a folder of
        # their own choice, which the panel opens in, so that a name alone is saved there.
        bundle = self.bundle()
        downloads = f"{bundle.home}/Fetched"
        os.makedirs(downloads)
        os.makedirs(f"{bundle.home}/.config")
        with open(f"{bundle.home}/.config/user-dirs.dirs", "w") as out:
            out.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        bundle = self.open_pane(bundle=bundle, cwd="/")
        self.go(bundle, "/file.bin")
        self.wait_state(bundle, lambda s: s["status"] == "Download started")
        self.dialog_window("Save download from fixture.example")
        state = self.wait_state(bundle, lambda s: s["dialogs"] and s["dialogs"][0].get("folder"))
        self.assertEqual(state["dialogs"][0]["folder"], downloads)
        self.save_as(bundle, "a.bin")
        state = self.wait_state(bundle, lambda s: s["status"] != "Download started")
        self.assertEqual(state["status"], "Download complete")
        with open(f"{downloads}/a.bin", "rb") as saved:
            self.assertEqual(saved.read(), FILE_BODY)

    def test_what_is_at_the_chosen_path_is_kept(self):
        bundle = self.open_pane()
        existing, dangling = f"{self.folder}/existing.bin", f"{self.folder}/dangling.bin"
        with open(existing, "w") as out:
            out.write("mine")
        os.symlink(f"{self.folder}/nowhere", dangling)
        for path in (dangling, existing):
            with self.subTest(path=path):
                self.go(bundle, "/file.bin")
                self.wait_state(bundle, lambda s: s["status"] == "Download started")
                self.save_as(bundle, path, replace=True)
                state = self.wait_state(bundle, lambda s: s["status"] != "Download started")
                self.assertEqual(state["status"], "Choose a new filename; the existing file was kept.")
                time.sleep(0.5)
                self.assertEqual(self.state(bundle)["status"], "Choose a new filename; the existing file was kept.")
        with open(existing) as kept:
            self.assertEqual(kept.read(), "mine")
        self.assertEqual(os.readlink(dangling), f"{self.folder}/nowhere")
        self.assertFalse(os.path.exists(f"{self.folder}/nowhere"))

    def test_cut_body_fails_once_and_a_redirect_home_saves_nothing(self):
        bundle = self.open_pane()
        self.go(bundle, "/cut.bin")
        self.wait_state(bundle, lambda s: s["status"] == "Download started")
        self.save_as(bundle, f"{self.folder}/cut.bin")
        state = self.wait_state(bundle, lambda s: s["status"] != "Download started")
        self.assertEqual(state["status"], "Download failed (499); retry from the website.")
        time.sleep(1.0)
        self.assertEqual(self.state(bundle)["status"], "Download failed (499); retry from the website.")

        self.go(bundle, "/download-redirect")
        self.seen("/download-redirect")
        time.sleep(1.5)
        self.assertEqual(self.v4.connections, 0)
        self.assertEqual(self.state(bundle)["downloads"], 0)
        self.assertEqual(sorted(os.listdir(self.folder)), [])

    def test_cancelled_panel_and_cancel_downloads_save_nothing(self):
        bundle = self.open_pane()
        self.go(bundle, "/file.bin")
        self.wait_state(bundle, lambda s: s["status"] == "Download started")
        panel = self.dialog_window("Save download from fixture.example")
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", panel)
        window_test.DESKTOP.x("xdotool", "key", "--clearmodifiers", "Escape")
        state = self.wait_state(bundle, lambda s: s["status"] != "Download started")
        self.assertEqual(state["status"], "Download cancelled")
        self.assertEqual(state["downloads"], 0)

        # "Cancel downloads" while the panel is open: the panel's later answer saves nothing.
        self.go(bundle, "/file.bin")
        self.wait_state(bundle, lambda s: s["status"] == "Download started")
        self.dialog_window("Save download from fixture.example")
        self.command("menu:cancel-downloads")
        self.wait_state(bundle, lambda s: s["status"] == "Downloads cancelled" and s["downloads"] == 0)
        self.save_as(bundle, f"{self.folder}/late.bin")
        time.sleep(1.0)
        self.assertEqual(self.state(bundle)["status"], "Downloads cancelled")
        self.assertEqual(os.listdir(self.folder), [])

    def test_background_download_blocked(self):
        bundle = self.open_pane()
        self.go(bundle, "/later-download")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/later-download") and not s["loading"])
        self.seen("/wait")
        self.new_tab_in_front(bundle)
        self.seen("/file.bin")
        state = self.wait_state(bundle, lambda s: s["status"] == "Background download blocked")
        self.assertEqual(state["downloads"], 0)
        self.assertEqual(state["dialogs"], [])

    def test_file_system_without_user_attributes(self):
        # vfat is not in every kernel; ramfs has no extended attributes at all, which is what
        # counts here.
        mount = f"{self.folder}/noattr"
        os.makedirs(mount)
        if subprocess.run(["mount", "-t", "ramfs", "ramfs", mount], capture_output=True).returncode != 0:
            self.skipTest("cannot mount a file system without user attributes here")
        self.addCleanup(subprocess.run, ["umount", "-l", mount], capture_output=True)
        bundle = self.open_pane()
        self.go(bundle, "/file.bin")
        self.wait_state(bundle, lambda s: s["status"] == "Download started")
        self.save_as(bundle, f"{mount}/a.bin")
        state = self.wait_state(bundle, lambda s: s["status"] != "Download started")
        self.assertEqual(state["status"], "Download saved, but origin attributes or source metadata could not be "
                                          "recorded. Do not open the file yet.")
        with open(f"{mount}/a.bin", "rb") as saved:
            self.assertEqual(saved.read(), FILE_BODY)


class Drops(PagesTest):
    def test_a_file_dropped_on_the_page_goes_to_the_page_not_to_a_session(self):
        bundle = self.open_pane()
        self.go(bundle, "/upload")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/upload") and not s["loading"])
        for_page, for_session = f"{bundle.home}/for-the-page.txt", f"{bundle.home}/for-the-session.txt"
        for path in (for_page, for_session):
            with open(path, "w") as out:
                out.write("x")
        main = bundle.window()
        x, y, width, height = self.state(bundle)["view_box"]
        # None of the page's drops may reach a session.
        self.drop_on_the_page(main, (x + width // 2, y + height // 2), for_page)
        # Across the pane onto the workspace beside it: the workspace takes that drop for the
        # focused session.
        window_test.drag(window_test.start_drag_source(self, for_session), main)
        self.assertTrue(bundle.wait_line("page.log", "drop "), bundle.lines("page.log"))
        dropped = [json.loads(line[len("drop "):]) for line in bundle.lines("page.log") if line.startswith("drop ")]
        # A checkout under /tmp puts the test's home in a temporary folder, whose files the
        # workspace takes as copies in its drops folder.
        copy = re.escape(bundle.home) + "/[.]cache/qel-terminal/drops/[0-9A-F-]{36}/for-the-session[.]txt"
        self.assertEqual(len(dropped), 1, dropped)
        self.assertEqual(len(dropped[0]), 1, dropped)
        self.assertRegex(dropped[0][0], f"^({re.escape(for_session)}|{copy})$")

    def drop_on_the_page(self, window, point, path):
        """Drops the file on the page once: the page takes the drop and hands on the file once."""
        answer = "/answer?upload=" + os.path.basename(path)
        ended = window_test.drag(window_test.start_drag_source(self, path), window, point)
        self.assertEqual(ended, "finished 1")
        self.seen(answer)
        self.assertEqual(self.fixture.seen.count(answer), 1, self.fixture.seen)

    def test_a_drop_after_a_page_took_one_and_the_pane_went_away(self):
        """A page takes a file; the terminals are shown again (the page's "Terminals" hides the
        pane), or the page's tab is closed first; a file then dragged over the workspace reaches
        the session. (The widget under the page's drop became the workspace's web view, which
        GTK told that the finished drop had left, and WebKitGTK aborted.)"""
        for closed in (False, True):
            with self.subTest(closed=closed):
                self.fixture.seen.clear()
                bundle = self.open_pane()
                try:
                    self.drop_after_a_page_drop(bundle, closed)
                finally:
                    # Ended before the next case: a second application of the same id would only
                    # hand its start to this one.
                    bundle.stop()

    def drop_after_a_page_drop(self, bundle, closed):
        self.go(bundle, "/upload")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/upload") and not s["loading"])
        dropped = f"{bundle.home}/dropped.txt"
        with open(dropped, "w") as out:
            out.write("x")
        main = bundle.window()
        x, y, width, height = self.state(bundle)["view_box"]
        self.drop_on_the_page(main, (x + width // 2, y + height // 2), dropped)
        if closed:
            self.command("press:close")
            self.wait_state(bundle, lambda s: not s["tabs"])
        window_test.activate_test_hook(
            self, "test-eval", "[<\"window.webkit.messageHandlers.qelWorkspace.postMessage({action:'hide'})\">]")
        self.wait_state(bundle, lambda s: not s["visible"])
        window_test.drag(window_test.start_drag_source(self, dropped), main)
        handed = lambda: [line for line in bundle.lines("page.log") if line.startswith("drop ")]
        self.assertTrue(wait_for(lambda: bundle.process.poll() is not None or handed()))
        self.assertIsNone(bundle.process.poll(), read(f"{bundle.root}/stderr")[-3000:])
        self.assertEqual(len(handed()), 1, handed())


class Refusals(PagesTest):
    def test_a_refused_address_is_a_failed_load_not_a_download(self):
        # The guard refuses the https tunnel; what the browser then reports as the response is
        # the guard's refusal, not a file of the destination's.
        bundle = self.open_pane()
        self.go(bundle, "/frame-local")
        self.seen("/done?framed")
        state = self.wait_state(bundle, lambda s: s["uri"].endswith("/frame-local") and not s["loading"])
        self.assertEqual((state["status"], state["downloads"], state["dialogs"]),
                         ("Ready \u00b7 Separate browser profile", 0, []))
        self.command("type:https://loopback.example/file.bin")
        self.command("press:go")
        state = self.wait_state(bundle, lambda s: s["status"] == "Only public http/https websites are allowed in web tabs."
                                and not s["loading"])
        self.assertEqual((state["downloads"], state["dialogs"]), (0, []))
        self.assertEqual(self.v4.connections, 0)

    def test_a_download_the_guard_answered_is_refused_without_a_panel(self):
        """A download that never passes the response decision ("Download Linked File") of a name
        that resolves to this computer: the guard's refusal is no file, so no save panel either.
        (A page's link with a download attribute to another site is followed as a link, WebKit
        ignoring the attribute, and meets the response decision.)"""
        bundle = self.open_pane()
        self.go(bundle, "/page")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/page") and not s["loading"])
        # Another text on the line first, so that the download's own ending is what is waited for.
        self.command("menu:reset-dialogs")
        self.wait_state(bundle, lambda s: s["status"] == "Page dialogs enabled")
        self.command("download:https://loopback.example/")
        state = self.wait_state(bundle, lambda s: s["dialogs"] or
                                s["status"] not in ("Page dialogs enabled", "Download started"))
        self.assertEqual((state["status"], state["dialogs"]), ("Download blocked: unsupported address", []))
        time.sleep(1.0)  # a save panel would be up by now
        state = self.state(bundle)
        self.assertEqual((state["status"], state["downloads"], state["dialogs"]),
                         ("Download blocked: unsupported address", 0, []))
        saved = [name for _, _, names in os.walk(bundle.home) for name in names if name.endswith(".wkdownload")]
        self.assertEqual(saved, [])
        self.assertEqual(self.v4.connections, 0)


class Options(PagesTest):
    def test_options_menu_items(self):
        bundle = self.bundle()
        # A default browser of this test's own: a desktop entry that records what it was given.
        record = f"{bundle.root}/external.txt"
        os.makedirs(f"{bundle.home}/.local/share/applications")
        os.makedirs(f"{bundle.home}/.config")
        with open(f"{bundle.root}/fake-browser", "w") as out:
            out.write(f"#!/bin/sh\nprintf '%s' \"$1\" > {record}\n")
        os.chmod(f"{bundle.root}/fake-browser", 0o755)
        with open(f"{bundle.home}/.local/share/applications/qel-fake-browser.desktop", "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                      f"Exec={bundle.root}/fake-browser %u\nMimeType=x-scheme-handler/http;\n")
        with open(f"{bundle.home}/.config/mimeapps.list", "w") as out:
            out.write("[Default Applications]\nx-scheme-handler/http=qel-fake-browser.desktop\n")
        self.current = bundle
        self.start(bundle, {"XDG_CONFIG_HOME": f"{bundle.home}/.config"})
        self.wait_state(bundle, lambda s: s["protection"] == "ready" and len(s["tabs"]) == 1)
        self.go(bundle, "/page?a=1")
        self.wait_state(bundle, lambda s: s["uri"].endswith("/page?a=1") and not s["loading"])

        self.command("menu:cancel-downloads")
        self.wait_state(bundle, lambda s: s["status"] == "Downloads cancelled")
        self.command("menu:toggle-inspection")
        state = self.wait_state(bundle, lambda s: s["status"].startswith("Inspection enabled"))
        self.assertEqual(state["status"], "Inspection enabled for this tab. Right-click the page and choose Inspect "
                                          "Element. Use Web Inspector for DOM, console and network details.")
        self.assertTrue(state["inspectable"])
        self.command("menu:toggle-inspection")
        state = self.wait_state(bundle, lambda s: s["status"] == "Inspection disabled for this tab")
        self.assertFalse(state["inspectable"])
        self.command("menu:reset-dialogs")
        self.wait_state(bundle, lambda s: s["status"] == "Page dialogs enabled")

        self.command("menu:open-external")
        self.assertEqual(wait_for(lambda: read(record), 15), "http://fixture.example/page?a=1")

        self.command("press:new")
        self.wait_state(bundle, lambda s: len(s["tabs"]) == 2)
        self.command("select:0")
        self.command("press:close")
        self.wait_state(bundle, lambda s: len(s["tabs"]) == 1)
        self.command("menu:reopen-tab")
        state = self.wait_state(bundle, lambda s: len(s["tabs"]) == 2 and s["uri"].endswith("/page?a=1"))
        self.assertTrue(state["tabs"][1]["selected"])


if __name__ == "__main__":
    unittest.main()
