#!/usr/bin/env python3
"""The terminal tiles of the real web client inside the built QELTerminal (test build), with the
real service and keepers, in window_test's harness: a pop-out window closed with its close
button, typing in the main window after the Mini Bridge panel, the upload button, and a session
reopened while vim runs in it."""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from window_test import WindowTest, activate_test_hook, read, visible_tiles, wait_for  # noqa: E402

setUpModule = window_test.setUpModule
tearDownModule = window_test.tearDownModule

APP = "org.qel.lab.terminal"
PROMPT = "document.querySelector('{} .xterm-rows')?.textContent.includes('bash-')".format


def desktop():
    return window_test.DESKTOP


class TilesTest(WindowTest):
    def page_text(self, bundle, script, view="test-main-read"):
        """The script's value in a page of the application: "test-main-read", "test-panel-read"
        or "test-tile-read". An evaluation that a load of the page overtakes is asked again."""
        answer = f"{bundle.root}/page-answer"
        if os.path.exists(answer):
            os.remove(answer)
        activate_test_hook(self, view, f"[<{json.dumps(answer + chr(10) + script)}>]", APP)
        return wait_for(lambda: read(answer, None), 10)

    def in_main(self, bundle, script):
        return self.page_text(bundle, script)

    def start(self, bundle, extra_env=None):
        """Starts the application of the bundle, with bash as the shell of new sessions unless
        told otherwise. It quits within a minute: the real service and the keepers' clients end
        with it, which takes longer than the fake service on a busy machine."""
        bundle.start(extra_env={"SHELL": "/bin/bash"} if extra_env is None else extra_env)
        bundle.exit_seconds = max(bundle.exit_seconds, 60)

    def hook(self, script):
        activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]", APP)

    def type_line(self, window, text):
        desktop().x("xdotool", "windowactivate", "--sync", window)
        desktop().x("xdotool", "type", "--delay", "30", text)
        desktop().x("xdotool", "key", "Return")

    def size_typed(self, window, output, focus):
        """Types `stty size` with a marker into the terminal that `focus` gives the keyboard, and
        returns the rows and columns the session's terminal has."""
        marker = "m" + os.urandom(3).hex()
        focus()
        self.type_line(window, f"echo {marker} $(stty size)")
        found = wait_for(lambda: re.search(f"{marker} (\\d+) (\\d+)\r\n", output()))
        self.assertTrue(found, output()[-2000:])
        return int(found.group(1)), int(found.group(2))

    def open_shell_in_main(self):
        """The application with a shell restored into the main window's tile: the bundle, the
        window, the session, its output, the giving of the keyboard to the tile, and the size
        the tile gives the session."""
        bundle, output, sessions = self.lab_with_two_shells()
        session = sessions[0]
        self.start(bundle)
        window = bundle.window()
        self.assertTrue(window)
        self.assertTrue(wait_for(lambda: self.in_main(bundle, PROMPT(".tile.focused")) == "true"))
        focus_main = lambda: self.hook("document.querySelector('.tile.focused .xterm-helper-textarea').focus()")
        session_output = lambda: output(session)
        return bundle, window, session, session_output, focus_main, self.size_typed(window, session_output, focus_main)


class TileWindows(TilesTest):
    def test_a_tile_window_closed_with_its_close_button_comes_back_with_its_session_at_its_size(self):
        bundle, window, session, output, focus_main, main_size = self.open_shell_in_main()

        self.hook("document.querySelector('.tile.focused [data-act=popout]').click()")
        tile = wait_for(visible_tiles)
        self.assertTrue(tile)
        tile = tile[0]
        in_tile = lambda script: self.page_text(bundle, script, "test-tile-read")
        self.assertTrue(wait_for(lambda: in_tile(PROMPT("#popout-body")) == "true"))
        focus_tile = lambda: activate_test_hook(self, "test-tile-read", "[<{}>]".format(json.dumps(
            f"{bundle.root}/ignored\ndocument.querySelector('#popout-body .xterm-helper-textarea').focus()")), APP)
        tile_size = self.size_typed(tile, output, focus_tile)
        self.assertNotEqual(tile_size, main_size)
        # The person closes the tile's window with its close button: the tile is back in the
        # main window with its session, and the window is gone.
        named = lambda: any(line.startswith(f"test: tile name qel-tile-{session}-")
                            for line in read(f"{bundle.root}/stderr").splitlines())
        self.assertTrue(wait_for(named))  # the close then carries the tile's name
        desktop().x("wmctrl", "-i", "-c", tile)
        back = (f"[...document.querySelectorAll('#workspace .tile')].filter((t) => t.querySelector('.xterm-rows'))"
                f".length === 1 && document.querySelector('.session.current')?.dataset.session === '{session}'")
        self.assertTrue(wait_for(lambda: self.in_main(bundle, back) == "true"),
                        self.in_main(bundle, "document.getElementById('workspace').textContent"))
        self.assertTrue(wait_for(lambda: not visible_tiles()))
        self.assertTrue(wait_for(lambda: self.in_main(bundle, PROMPT(".tile.focused")) == "true"))
        # The session has the tile's size again, and the person types there.
        self.assertEqual(self.size_typed(window, output, focus_main), main_size)
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class PanelReturn(TilesTest):
    def test_restored_from_the_panel_the_main_tile_types_at_its_own_size(self):
        bundle, window, session, output, focus_main, main_size = self.open_shell_in_main()

        # Minimized: in the panel the person takes control and types, at the panel's size.
        desktop().x("xdotool", "windowactivate", "--sync", window)
        desktop().x("xdotool", "windowminimize", "--sync", window)
        panel = wait_for(lambda: desktop().x("xdotool", "search", "--onlyvisible", "--name", "^Mini Bridge$").split())
        self.assertTrue(panel)
        panel = panel[0]
        in_panel = lambda script: self.page_text(bundle, script, "test-panel-read")
        self.assertTrue(wait_for(lambda: in_panel(f"document.getElementById('bridge-session').value === '{session}'"
                                                  f" && {PROMPT('#bridge-body')}") == "true"))
        desktop().x("xdotool", "windowactivate", "--sync", panel)
        desktop().x("xdotool", "mousemove", "--window", panel, 195, 300, "click", "1")
        keyboard = "document.activeElement?.classList.contains('xterm-helper-textarea')"
        self.assertTrue(wait_for(lambda: in_panel(keyboard) == "true"))
        desktop().x("xdotool", "type", "--delay", "30", "x")
        take = "document.querySelector('#bridge-notices [data-act=take-control]')"
        self.assertTrue(wait_for(lambda: in_panel(f"Boolean({take})") == "true"))
        in_panel(f"{take}.click(), 'taken'")
        self.assertTrue(wait_for(lambda: in_panel(f"!{take}") == "true"))
        focus_panel = lambda: in_panel("document.querySelector('#bridge-body .xterm-helper-textarea').focus(), 'ok'")
        panel_size = self.size_typed(panel, output, focus_panel)
        self.assertNotEqual(panel_size, main_size)

        # Restored: the panel is hidden, and the main tile types, unrefused, at its own size.
        desktop().x("xdotool", "windowactivate", "--sync", window)
        self.assertTrue(wait_for(lambda: not desktop().x("xdotool", "search", "--onlyvisible", "--name",
                                                         "^Mini Bridge$").split()))
        self.assertEqual(self.size_typed(window, output, focus_main), main_size)
        stopped = "[...document.querySelectorAll('.tile.focused .notice')].map((n) => n.textContent).join(' | ')"
        self.assertNotIn("Typing stopped", self.in_main(bundle, stopped))
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class Upload(TilesTest):
    def test_the_upload_button_opens_a_chooser_and_the_chosen_file_reaches_the_session(self):
        bundle, output, sessions = self.lab_with_two_shells()
        session = sessions[0]
        chosen = f"{bundle.home}/chosen report.txt"
        with open(chosen, "w") as out:
            out.write("chosen by the person")
        self.start(bundle)
        window = bundle.window()
        self.assertTrue(window)
        self.assertTrue(wait_for(lambda: self.in_main(bundle, PROMPT(".tile.focused")) == "true"))
        # The button, clicked where it shows (the page's place in the window: the web view's top
        # left, below the menu bar, found from the window's height and the page's).
        box = json.loads(self.in_main(bundle, "JSON.stringify((({left, top, width, height}) => "
                                              "({x: left + width / 2, y: top + height / 2, inner: innerHeight}))("
                                              "document.querySelector('.tile.focused [data-act=upload]')"
                                              ".getBoundingClientRect()))"))
        offset = int(window_test.geometry(window)["Height"]) - box["inner"]
        desktop().x("xdotool", "windowactivate", "--sync", window)
        desktop().x("xdotool", "mousemove", "--window", window, int(box["x"]), int(box["y"]) + offset, "click", "1")
        chooser = wait_for(lambda: desktop().x("xdotool", "search", "--onlyvisible", "--name",
                                               "^Choose files to upload$").split(), 30)
        self.assertTrue(chooser, read(f"{bundle.root}/stderr")[-2000:])
        desktop().x("xdotool", "windowactivate", "--sync", chooser[0])
        desktop().x("xdotool", "key", "--clearmodifiers", "ctrl+l")
        desktop().x("xdotool", "type", "--delay", "10", chosen)
        desktop().x("xdotool", "key", "--clearmodifiers", "Return")
        notices = "[...document.querySelectorAll('.tile.focused .notice .grow')].map((n) => n.textContent).join(' | ')"
        self.assertTrue(wait_for(lambda: "Uploaded chosen report.txt (20 bytes) to " in self.in_main(bundle, notices)),
                        self.in_main(bundle, notices))
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class Reopen(TilesTest):
    def test_reopened_while_vim_runs_vim_gets_nothing_it_was_not_typed(self):
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", state, *args], capture_output=True,
                                           text=True, timeout=30).stdout
        text = f"{bundle.home}/notes.txt"
        with open(text, "w") as out:
            out.write("first line\nsecond line of notes\nthird\n")
        session = cli("new", "--", "/usr/bin/vim", "-N", "-u", "NONE", "-i", "NONE", "-n", text).strip()
        self.assertRegex(session, r"^[0-9a-f]{32}$")
        self.addCleanup(cli, "stop", session)
        output = lambda: bytes(json.loads(cli("read", session) or "{}").get("data", [])).decode("utf-8", "replace")
        with open(f"{state}/ui-state.json", "w") as out:
            json.dump({"last_session": session}, out)
        shows = "document.querySelector('.tile.focused .xterm-rows')?.textContent.includes('second line of notes')"
        for _ in range(2):  # opened, quit, and opened again
            self.start(bundle, {})
            window = bundle.window()
            self.assertTrue(window)
            self.assertTrue(wait_for(lambda: self.in_main(bundle, shows) == "true"))
            # Where the cursor is, asked by the person's keys: nothing came before them.
            mark = "p" + os.urandom(3).hex()
            self.hook("document.querySelector('.tile.focused .xterm-helper-textarea').focus()")
            self.type_line(window, f":echo '{mark}' getpos('.')")
            self.assertTrue(wait_for(lambda: re.search(f"{mark} \\[0, \\d+, \\d+, 0\\]", output())), output()[-2000:])
            self.assertRegex(output(), f"{mark} \\[0, 1, 1, 0\\]")
            bundle.keys(window, "ctrl+shift+q")
            bundle.assert_clean_exit(self)
        self.assertNotIn("E492", output())  # no command vim did not know


if __name__ == "__main__":
    unittest.main()
