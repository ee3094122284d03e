#!/usr/bin/env python3
"""The workspace's tabs and tiles across restarts, in the built application with the real
service, keepers and web client (a lab bundle, as window_test.py stages it): quit and reopen,
and a restart of the machine, whose keepers are gone when the application starts again."""
import json
import os
import re
import subprocess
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


class Workspace(window_test.WindowTest):
    def open(self, bundle):
        """Starts the application on the lab state; returns its window and a reader of the page."""
        bundle.start(extra_env={"SHELL": "/bin/bash"})
        window = bundle.window()
        self.assertTrue(window)
        in_page = lambda script: window_test.page_value(self, bundle, script, application=APPLICATION)
        self.assertTrue(wait_for(lambda: in_page("String(Boolean(document.querySelector('#tabs .tab')))") == "true"),
                        read(f"{bundle.root}/stderr")[-2000:])
        return window, in_page

    def click(self, script):
        window_test.activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]", APPLICATION)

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


def end_keepers(state):
    """Ends the keepers of the state folder and every process of their terminals' sessions, as
    a restart of the machine does: without a word to anyone."""
    marker = f"--state-dir\0{state}\0keeper\0"
    keepers = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and marker in read(f"/proc/{pid}/cmdline")]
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
