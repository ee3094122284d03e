#!/usr/bin/env python3
"""The workspace's tabs and tiles across restarts, in the built application with the real
service, keepers and web client (a lab bundle, as window_test.py stages it): quit and reopen,
and a restart of the machine, whose keepers are gone when the application starts again."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import window_test
from window_test import read, wait_for

APPLICATION = "org.qel.lab.terminal"
NOTICE = 0x2E2817  # the ground of a notice of a set-aside file

# The tabs as the page shows them, one after another: each tab's tree of splits and tiles, a
# tile by its title; the first tab is shown again afterwards.
ARRANGEMENT = """(() => {
  const read = (node) => node.classList.contains('split')
    ? { split: node.classList.contains('row') ? 'row' : 'column',
        children: [...node.children].filter((child) => child.classList.contains('pane')).map((pane) => read(pane.firstElementChild)) }
    : node.querySelector('.tile-title')?.textContent ?? '';
  const tabs = [];
  const count = document.querySelectorAll('#tabs .tab').length;
  for (let index = 0; index < count; index++) {
    document.querySelectorAll('#tabs .tab')[index].click();
    tabs.push(read(document.querySelector('#workspace .tab-root').firstElementChild));
  }
  document.querySelector('#tabs .tab')?.click();
  return JSON.stringify(tabs);
})()"""

# Per tile of the shown tab: its box in the page, and whether its terminal shows a prompt.
TILES = """JSON.stringify([...document.querySelectorAll('#workspace .tile')].map((tile) => {
  const box = tile.querySelector('.tile-body').getBoundingClientRect();
  return [box.left, box.top, box.right, box.bottom, /[#$] *$/m.test([...tile.querySelectorAll('.xterm-rows > div')]
    .map((row) => row.textContent.trimEnd()).join('\\n'))];
}).concat([[innerHeight]]))"""


def setUpModule():
    window_test.setUpModule()


def tearDownModule():
    window_test.tearDownModule()


def title(session):
    return f"Session {session[:8]}"


class WorkspaceSteps(window_test.WindowTest):
    """What a person does in the workspace, for the test groups below."""
    application = APPLICATION

    def open(self, bundle, wrapper=()):
        """Starts the application; returns its window and a reader of the page."""
        bundle.start(extra_env={"SHELL": "/bin/bash"}, wrapper=wrapper)
        window = bundle.window()
        self.assertTrue(window)
        in_page = lambda script: window_test.page_value(self, bundle, script, application=self.application)
        self.assertTrue(wait_for(lambda: in_page("String(Boolean(document.querySelector('#tabs .tab')))") == "true"),
                        read(f"{bundle.root}/stderr")[-2000:])
        return window, in_page

    def click(self, script):
        window_test.activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]", self.application)

    def new_session_here(self, in_page, count):
        """A new session in the focused, empty tile: its id, once its terminal shows a prompt."""
        self.click("document.querySelector('.tile.focused .empty-tile button.primary').click()")
        ready = (f"document.querySelectorAll('#session-list .session').length === {count} && "
                 "/[#$] *$/m.test(document.querySelector('.tile.focused .xterm-rows')?.textContent ?? '')")
        self.assertTrue(wait_for(lambda: in_page(ready) == "true"))
        return in_page("document.querySelector('.session.current').dataset.session")

    def quit(self, bundle, window):
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)
        bundle.stderr.close()

    def assert_tiles_drawn(self, window, in_page, before):
        """On the screen: the window shows the workspace, and each tile of the shown tab its
        terminal's text (many colours of anti-aliased glyphs on the terminal's ground)."""
        shown = window_test.screen.wait_shown(window_test.DESKTOP.display, window, before)
        self.assertTrue(shown.shown(), shown)
        measured = lambda: json.loads(in_page(TILES))
        self.assertTrue(wait_for(lambda: all(prompt for *_, prompt in measured()[:-1])), measured())
        *tiles, (height,) = measured()
        self.assertEqual(len(tiles), 3)

        def drawn():
            rows = window_test.picture(window)
            top = len(rows) - int(height)  # the page lies below the menu bar
            return [len({value for row in rows[top + int(y0):top + int(y1)] for value in row[int(x0):int(x1)]}) > 8
                    for x0, y0, x1, y1, _ in tiles]
        self.assertTrue(wait_for(lambda: all(drawn())), drawn())

    def notices_drawn(self, window):
        return sum(row.count(NOTICE) for row in window_test.picture(window))

    def build_three_tabs(self, in_page):
        """Three tabs: two sessions side by side with a third below the second, then a tab with
        one session, then one with two side by side. Returns the sessions and what the page shows."""
        self.click("document.getElementById('new-session').click()")
        ready = "/[#$] *$/m.test(document.querySelector('.tile.focused .xterm-rows')?.textContent ?? '')"
        self.assertTrue(wait_for(lambda: in_page(ready) == "true"))
        sessions = [in_page("document.querySelector('.session.current').dataset.session")]
        self.click("document.querySelector('.tile.focused [data-act=split-row]').click()")
        sessions.append(self.new_session_here(in_page, 2))
        self.click("document.querySelector('.tile.focused [data-act=split-column]').click()")
        sessions.append(self.new_session_here(in_page, 3))
        self.click("document.getElementById('new-tab').click()")
        sessions.append(self.new_session_here(in_page, 4))
        self.click("document.getElementById('new-tab').click()")
        sessions.append(self.new_session_here(in_page, 5))
        self.click("document.querySelector('.tile.focused [data-act=split-row]').click()")
        sessions.append(self.new_session_here(in_page, 6))
        for session in sessions:
            self.assertRegex(session, r"^[0-9a-f]{32}$")
        first, second, third, fourth, fifth, sixth = map(title, sessions)
        shows = [{"split": "row", "children": [first, {"split": "column", "children": [second, third]}]},
                 fourth, {"split": "row", "children": [fifth, sixth]}]
        self.assertEqual(json.loads(in_page(ARRANGEMENT)), shows)
        return sessions, shows

    def stored(self, state, sessions):
        """Whether the service keeps the sessions as tabs, and three tabs of their six tiles."""
        tabs = json.loads(read(f"{state}/workspace-tabs.json", "{}") or "{}").get("tabs", [])
        document = json.loads(read(f"{state}/workspace-layout.json", "{}") or "{}")
        kept = [tab["id"] for tab in tabs if tab.get("device") == "local"]
        terminals = [tile for tile in document.get("tiles", []) if tile.get("type") == "terminal"]
        return (kept == sessions and len(terminals) == len(sessions) and
                len(document.get("layouts", {}).get("local", {}).get("tabs", [])) == 3)


class Workspace(WorkspaceSteps):
    def test_three_tabs_of_split_tiles_come_back_after_quit_and_reopen_and_a_set_aside_file_is_named_once(self):
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", state, *args], capture_output=True,
                                           text=True, timeout=30).stdout
        self.addCleanup(lambda: [cli("stop", session) for session in re.findall(r"\b[0-9a-f]{32}\b", cli("list"))])
        # A tabs file that cannot be read: the service sets it aside, the page names it.
        with open(f"{state}/workspace-tabs.json", "w") as out:
            out.write('{"revision": 3, "tabs": [{"device": "local"}]}')
        before = window_test.screen.screen(window_test.DESKTOP.display)
        window, in_page = self.open(bundle)
        notice = "[...document.querySelectorAll('.store-notice span')].map((n) => n.textContent).join('\\n')"
        quarantined = [name for name in os.listdir(state) if name.startswith("workspace-tabs.corrupt-")]
        self.assertEqual(len(quarantined), 1, os.listdir(state))
        self.assertTrue(wait_for(lambda: quarantined[0] in in_page(notice)), in_page(notice))
        self.assertTrue(wait_for(lambda: self.notices_drawn(window) > 1000), self.notices_drawn(window))
        sessions, shows = self.build_three_tabs(in_page)
        self.assertTrue(wait_for(lambda: self.stored(state, sessions)),
                        read(f"{state}/workspace-tabs.json") + read(f"{state}/workspace-layout.json"))
        self.quit(bundle, window)

        # Reopened: the same tabs and tiles, each on its session; the set-aside file is not
        # named again.
        window, in_page = self.open(bundle)
        self.assertTrue(wait_for(lambda: json.loads(in_page(ARRANGEMENT)) == shows), in_page(ARRANGEMENT))
        self.assert_tiles_drawn(window, in_page, before)
        self.assertEqual(in_page(notice), "")
        self.assertEqual(self.notices_drawn(window), 0)
        self.quit(bundle, window)

    def test_after_a_restart_of_the_machine_the_tabs_find_their_sessions_again(self):
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", state, *args], capture_output=True,
                                           text=True, timeout=30).stdout
        live = lambda: set(re.findall(r"\b[0-9a-f]{32}\b", cli("list")))
        self.addCleanup(lambda: [cli("stop", session) for session in live()])
        before = window_test.screen.screen(window_test.DESKTOP.display)
        window, in_page = self.open(bundle)
        sessions, shows = self.build_three_tabs(in_page)
        self.assertTrue(wait_for(lambda: self.stored(state, sessions)),
                        read(f"{state}/workspace-tabs.json") + read(f"{state}/workspace-layout.json"))
        self.quit(bundle, window)

        # The machine restarts: every keeper and the program in its terminal end.
        self.assertEqual(live(), set(sessions))
        end_keepers(state)
        self.assertTrue(wait_for(lambda: not live()), cli("list"))

        # The service's start-up brings the sessions back under their ids; the tabs find them.
        window, in_page = self.open(bundle)
        restored = json.loads(read(f"{state}/restore.json", "[]"))
        self.assertEqual([(result["session"], result["restored"]) for result in restored],
                         [(session, True) for session in sessions], restored)
        self.assertEqual(live(), set(sessions))
        self.assertTrue(wait_for(lambda: json.loads(in_page(ARRANGEMENT)) == shows), in_page(ARRANGEMENT))
        self.assert_tiles_drawn(window, in_page, before)
        # Typed into the focused tile, a line runs in its restored session.
        word = "back" + os.urandom(4).hex()
        self.click("document.querySelector('.tile.focused .xterm-helper-textarea').focus()")
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        window_test.DESKTOP.x("xdotool", "type", "--delay", "30", f"echo {word}")
        window_test.DESKTOP.x("xdotool", "key", "Return")
        focused = in_page("document.querySelector('.session.current').dataset.session")
        self.assertIn(focused, sessions)
        output = lambda: bytes(json.loads(cli("read", focused) or "{}").get("data", [])).decode("utf-8", "replace")
        self.assertTrue(wait_for(lambda: output().count(f"{word}\r\n") == 2), output()[-2000:])
        self.quit(bundle, window)


DEVICE = {"id": "buildbox", "name": "Build box", "kind": "server", "url": "http://127.0.0.1:9",
          "capability": "ab" * 32}
NOTICE_GROUND = 0x1B2128  # the ground of the window's notice of why the service stopped


def write_devices(path, mode):
    with open(path, "w") as out:
        json.dump({"schema": "qel.devices.v1", "devices": [DEVICE]}, out)
    os.chmod(path, mode)


class Lasting(WorkspaceSteps):
    """The ordinary build on the default state folder, whose /tmp part a boot empties."""
    application = "org.qel.terminal"

    def ordinary_bundle(self):
        """An ordinary build with the real service, the session host and the web client, in a
        /tmp of its own: a folder of the test's bound there in a mount namespace, with the
        display's and the bus's sockets bound into it. Returns the bundle, that folder (the /tmp
        the application sees) and the wrapper that starts the application there."""
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespaces here")
        tmp = tempfile.mkdtemp(prefix="qel-boot-", dir="/tmp")  # short: the sockets' paths stay short
        os.chmod(tmp, 0o1777)
        self.addCleanup(shutil.rmtree, tmp, True)
        bundle = self.bundle(service="real", web=f"{window_test.BUILD}/share/qel-terminal/web")
        # The bundle lives in the build, which a checkout under /tmp (as a clean clone may be) puts
        # there too: bound into the new /tmp, or the application would not be found at its path.
        places = [place for place in ("/tmp/.X11-unix", window_test.DESKTOP.bus.runtime, window_test.BUILD)
                  if place.startswith("/tmp/") and os.path.isdir(place)]
        binds = "".join(f"mkdir -p {tmp}{place[4:]} && mount --bind {place} {tmp}{place[4:]} && " for place in places)
        return bundle, tmp, ["unshare", "--mount", "sh", "-c", binds + f'mount --rbind {tmp} /tmp && exec "$0"']

    def test_a_restart_of_the_machine_empties_tmp_and_the_tabs_and_the_paired_device_come_back(self):
        bundle, tmp, wrapper = self.ordinary_bundle()
        state = f"/tmp/qel-terminal-{os.geteuid()}"  # the default state folder, as the programs see it
        outside = tmp + state[4:]  # the same folder, as the test sees it
        lasting = f"{bundle.home}/.local/state/qel-terminal"
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", outside, *args], capture_output=True,
                                           text=True, timeout=30).stdout
        live = lambda: set(re.findall(r"\b[0-9a-f]{32}\b", cli("list")))
        self.addCleanup(lambda: os.path.isdir(outside) and [cli("stop", session) for session in live()])
        # An earlier version kept the paired devices in the default state folder.
        os.makedirs(outside, mode=0o700)
        write_devices(f"{outside}/devices.json", 0o600)
        before = window_test.screen.screen(window_test.DESKTOP.display)
        window, in_page = self.open(bundle, wrapper)
        namespace = mount_namespace(bundle.process.pid)
        listed = "document.querySelector('li.remote-place[data-device=buildbox] .name')?.textContent ?? ''"
        self.assertTrue(wait_for(lambda: in_page(listed) == "Build box"), in_page(listed))
        sessions, shows = self.build_three_tabs(in_page)
        self.assertTrue(wait_for(lambda: self.stored(lasting, sessions)),
                        read(f"{lasting}/workspace-tabs.json") + read(f"{lasting}/workspace-layout.json"))
        self.quit(bundle, window)

        # The machine restarts: every keeper and the program in its terminal end, and /tmp is
        # emptied.
        self.assertEqual(live(), set(sessions))
        end_keepers(state, namespace)
        self.assertTrue(wait_for(lambda: not live()), cli("list"))
        shutil.rmtree(outside)

        # The tabs find their sessions again, and the paired device is still there.
        window, in_page = self.open(bundle, wrapper)
        restored = json.loads(read(f"{lasting}/restore.json", "[]"))
        self.assertEqual([(result["session"], result["restored"]) for result in restored],
                         [(session, True) for session in sessions], restored)
        self.assertEqual(live(), set(sessions))
        self.assertTrue(wait_for(lambda: json.loads(in_page(ARRANGEMENT)) == shows), in_page(ARRANGEMENT))
        self.assert_tiles_drawn(window, in_page, before)
        self.assertTrue(wait_for(lambda: in_page(listed) == "Build box"), in_page(listed))
        self.quit(bundle, window)

    def test_a_devices_file_others_can_read_stops_the_service_and_the_window_says_why_and_what_to_do(self):
        bundle, state = self.lab_bundle()
        path = f"{state}/devices.json"
        write_devices(path, 0o644)  # as an editor or a > redirect makes it
        bundle.start()
        window = bundle.window()
        stopped = f"{window_test.TITLE} {window_test.DASH} service stopped; reopen the app"
        self.assertEqual(bundle.wait_title(window, stopped), stopped)
        # A test build says what the notice holds; a person reads it on the screen.
        if "QEL_APP_TEST_HOOKS:BOOL=ON" in read(f"{window_test.BUILD}/CMakeCache.txt"):
            notice = lambda: [line for line in read(f"{bundle.root}/stderr").splitlines()
                              if line.startswith("test: stop notice ")]
            self.assertTrue(wait_for(notice), read(f"{bundle.root}/stderr")[-2000:])
            self.assertIn("devices.json must be a private file owned by this user", notice()[0])
            self.assertIn(f"File: {path}", notice()[0])
            self.assertIn(f"chmod 600 {path}", notice()[0])
        self.assertTrue(wait_for(lambda: notice_drawn(window)), "no notice on the screen")


def notice_drawn(window):
    """Whether the window shows the notice: its ground, and within it text (many colours of
    anti-aliased glyphs)."""
    rows = window_test.picture(window)
    found = [(y, x) for y, row in enumerate(rows) for x, value in enumerate(row) if value == NOTICE_GROUND]
    if len(found) < 10000:
        return False
    top, bottom = min(y for y, _ in found), max(y for y, _ in found)
    left, right = min(x for _, x in found), max(x for _, x in found)
    return len({value for row in rows[top:bottom + 1] for value in row[left:right + 1]}) > 8


def mount_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None


def end_keepers(state, namespace=None):
    """Ends the keepers of the state folder (of those in the mount namespace, when one is given)
    and every process of their terminals' sessions, as a restart of the machine does: without a
    word to anyone."""
    marker = f"--state-dir\0{state}\0keeper\0"
    keepers = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and marker in read(f"/proc/{pid}/cmdline")
               and (namespace is None or mount_namespace(pid) == namespace)]
    children = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and
                read(f"/proc/{pid}/stat").rpartition(")")[2].split()[1:2] in [[str(k)] for k in keepers]]
    own = os.getsid(0)
    for pid in keepers + children:
        try:
            session = os.getsid(pid)
        except ProcessLookupError:
            continue
        if session != own:
            window_test.end_session(session)
        else:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
