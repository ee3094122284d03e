#!/usr/bin/env python3
"""The Access window of the built QELTerminal under Xvfb, against the fake owner helper: what
the owner sees (read back widget by widget through the test build's "test-owner" action) and
the access operations the helper receives. Only processes this test started are signalled."""
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen  # noqa: E402
import window_test  # noqa: E402
from owner_window_test import OwnerHarness  # noqa: E402
from window_test import geometry, read, wait_for  # noqa: E402

SUPPORTED = {"assurance": ["standard", "strict"], "background": ["continue_approved", "pause_when_locked"],
             "capabilities": ["read", "act", "navigate"]}


def setUpModule():
    window_test.setUpModule()


def tearDownModule():
    window_test.tearDownModule()


def request(rid, **extra):
    item = {"id": rid, "requester": {"verified": "seat", "label": f"Agent {rid}"},
            "purpose": {"text": "Check the build"},
            "targets": [{"id": "t-b", "origin": "https://b.example"}, {"id": "t-a", "origin": "https://a.example"}],
            "capabilities": ["navigate", "read"], "requested_duration_s": 3600}
    item.update(extra)
    return item


def session(sid, state="running", **extra):
    item = {"id": sid, "session_id": f"S-{sid}", "state": state, "expires": time.time() + 7200,
            "requester": {"verified": "seat", "label": f"Agent {sid}"},
            "targets": [{"origin": "https://a.example"}], "capabilities": ["read"]}
    item.update(extra)
    return item


def listing(requests=(), sessions=(), **extra):
    result = {"requests": list(requests), "sessions": list(sessions), "supported": SUPPORTED}
    result.update(extra)
    return {"result": result}


def read_records(path):
    return [json.loads(line) for line in read(path).splitlines()]


def box(window):
    info = geometry(window)
    return tuple(int(info.get(k, 0)) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def centre(window):
    x, y, width, height = box(window)
    return x + width / 2, y + height / 2


def centred(window, over):
    """Whether the window's centre lies within 40 pixels of the other one's."""
    return max(abs(a - b) for a, b in zip(centre(window), centre(over))) <= 40


def search(title):
    return window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split()


class Access(OwnerHarness):
    def setUp(self):
        super().setUp()
        self.script["reload"] = True
        self.private_configuration()

    def reply(self, op, action):
        self.script["ops"][op] = action
        with open(f"{self.bundle.root}/script.json", "w") as out:
            json.dump(self.script, out)

    def sent(self, op):
        return [r["line"] for r in self.requests() if r["line"]["op"] == op]

    def describe(self):
        tag = str(time.monotonic())
        self.owner(f"describe-access:{tag}")
        return self.wait_entry(lambda e: e.get("tag") == tag)["access"]

    def view_with_actions(self, expected, timeout=60):
        """The first view whose actions are `expected` (text, enabled), or the last one read.
        Actions are drawn disabled while a refresh runs, and a timer refresh may start between
        any two reads: what a view shows is read from the very view that had them enabled."""
        view = {}
        actions = lambda: [(w["text"], w["enabled"]) for w in view["actions"]]
        wait_for(lambda: view.update(self.describe()) or actions() == expected, timeout)
        self.assertEqual(actions(), expected)
        return view

    def texts(self, part):
        return [w.get("text") for w in self.describe()[part] if w["visible"]]

    def wait_access_status(self, text, timeout=20):
        return self.wait_entry(lambda e: e.get("access_status") == text, timeout)

    def has_access_status(self, text):
        return any(e.get("access_status") == text for e in self.entries())

    def press(self, name, done, tries=10):
        """Presses a control until `done()` holds. An action is drawn disabled while a refresh
        runs, and a press that lands then is refused, as a person's click would be: the person
        presses again once it is enabled, and so does this. A press that is not refused must act
        at once: one that neither acts nor is refused was lost, and fails the test."""
        def refusals():
            return sum(1 for e in self.entries() if e.get("refused") == name)

        def enabled():
            view = self.describe()
            return any(w["name"] == name and w["enabled"] for w in view["detail"] + view["actions"])

        for _ in range(tries):
            before = refusals()
            self.owner(f"activate:{name}")
            self.assertTrue(wait_for(lambda: done() or refusals() > before),
                            f"{name}, pressed while enabled, did nothing: {self.describe()}")
            if done():
                return
            wait_for(enabled)
        self.fail(f"{name} was refused {tries} times")

    def open(self):
        self.start()
        self.action("access")
        self.wait_access_status("Refreshing access…")

    def test_empty_lists_placement_old_lists_kept_and_hidden_window_quiet(self):
        self.reply("access_list", listing(owner_status="Owner ready."))
        self.start()
        before = screen.screen(window_test.DESKTOP.display)
        self.action("access")
        self.wait_access_status("Owner ready.")
        view = self.describe()
        self.assertEqual([w["text"] for w in view["list"]],
                         ["REQUESTS", "Nothing needs your approval.", "SESSIONS", "No active access sessions."])
        self.assertEqual([w["text"] for w in view["detail"]], [
            "Access requests",
            "Approve a request once. Work continues within the sites, abilities and time you choose.",
            "Requests appear here when a connected workload asks for access. You can pause or end an active session at any time."])
        self.assertEqual(view["actions"], [])
        # Centred on the main window, at its default size.
        access = wait_for(lambda: search("Access — QEL Terminal"))
        self.assertTrue(access)
        main = self.bundle.window()
        self.assertTrue(wait_for(lambda: centred(access[0], main)), (box(access[0]), box(main)))
        self.assertEqual(box(access[0])[2:], (860, 640))
        shown = screen.wait_shown(window_test.DESKTOP.display, access[0], before)  # there, within the main window
        self.assertTrue(shown.shown(), shown)

        # A list without `sessions`: only the status changes.
        self.reply("access_list", {"result": {"requests": [request("r1")], "supported": SUPPORTED}})
        self.owner("activate:access-refresh")
        self.wait_access_status("Access sessions are not available from this owner helper yet.")
        self.assertEqual(self.texts("list")[1], "Nothing needs your approval.")

        # Hidden: the 5 s timer sends nothing; shown again: the old contents, then a refresh.
        # Only the size is kept, when the window closes.
        window_test.DESKTOP.x("xdotool", "windowsize", "--sync", access[0], 900, 700)
        self.assertTrue(wait_for(lambda: box(access[0])[2:] == (900, 700)))
        # The window has its new size once the application has laid it out again, which can come
        # after the window manager has set it.
        self.assertTrue(wait_for(lambda: self.describe()["size"] == [900, 700]), self.describe()["size"])
        left_at = box(access[0])
        self.reply("access_list", listing([request("r1")]))
        self.owner("close-access")
        self.assertTrue(wait_for(lambda: not self.describe()["visible"]))
        defaults = json.loads(read(f"{self.bundle.home}/.config/qel-terminal/defaults.json"))
        self.assertEqual(defaults["QELAccessWindow"], "900 700")
        before = len(self.sent("access_list"))
        time.sleep(12)
        self.assertEqual(len(self.sent("access_list")), before)
        self.action("access")
        self.assertTrue(wait_for(lambda: len(self.sent("access_list")) == before + 1))
        self.assertTrue(wait_for(lambda: "Agent r1" in self.texts("list")))
        # Shown again where it was left, at the size it had.
        self.assertTrue(wait_for(lambda: box(access[0]) == left_at), (box(access[0]), left_at))

        # "Connection…" opens its window centred over the window the owner is in.
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", access[0])
        self.owner("activate:access-connection")
        connection = wait_for(lambda: search("Browser connection"))
        self.assertTrue(connection)
        self.assertTrue(wait_for(lambda: centred(connection[0], access[0])), (box(connection[0]), box(access[0])))

    def test_placement_waits_for_a_slow_window_manager(self):
        """The window manager frames each window a second late (stopped meanwhile, as a busy
        machine would hold it up): the windows still land centred, and where they were left."""
        self.reply("access_list", listing(owner_status="Owner ready."))
        self.start()
        main = self.bundle.window()
        manager = window_test.DESKTOP.openbox
        self.addCleanup(manager.send_signal, signal.SIGCONT)

        def framed_late(show):
            manager.send_signal(signal.SIGSTOP)
            try:
                show()
                time.sleep(1)
            finally:
                manager.send_signal(signal.SIGCONT)

        framed_late(lambda: self.action("access"))
        access = wait_for(lambda: search("Access — QEL Terminal"))
        self.assertTrue(access)
        self.assertTrue(wait_for(lambda: centred(access[0], main)), (box(access[0]), box(main)))
        centred_at = box(access[0])
        window_test.DESKTOP.x("xdotool", "windowmove", "--sync", access[0], 120, 90)
        self.assertTrue(wait_for(lambda: box(access[0]) != centred_at))
        left_at = box(access[0])
        self.owner("close-access")
        self.assertTrue(wait_for(lambda: not search("Access — QEL Terminal")))
        framed_late(lambda: self.action("access"))
        self.assertTrue(wait_for(lambda: box(access[0]) == left_at), (box(access[0]), left_at))
        window_test.DESKTOP.x("xdotool", "windowactivate", "--sync", access[0])
        framed_late(lambda: self.owner("activate:access-connection"))
        connection = wait_for(lambda: search("Browser connection"))
        self.assertTrue(connection)
        self.assertTrue(wait_for(lambda: centred(connection[0], access[0])), (box(connection[0]), box(access[0])))

    def test_allow_with_sorted_scope_mismatched_echo_and_decline(self):
        self.reply("access_list", listing([request("r1")]))
        self.reply("access_prepare", {"result": {"approval_id": "A-1"}, "echo": "selection"})
        self.reply("access_allow", {"result": {"session": {"id": "s9"}}})
        self.open()
        self.assertTrue(wait_for(lambda: "Agent r1" in self.texts("list")))
        self.owner("activate:access-request-r1")
        # Allow is drawn disabled while a refresh runs: the detail is read once that has ended.
        view = self.view_with_actions([("Allow for 1 hour", True), ("Not now", True)])
        detail = {w["name"]: w for w in view["detail"]}
        self.assertEqual(view["detail"][0]["text"], "Allow Agent r1?")
        self.assertEqual(detail["access-duration"]["segments"][1], {"text": "1 hour", "enabled": True, "on": True})
        self.assertFalse(detail["access-until"]["visible"])
        self.assertFalse(detail["access-background"]["on"])
        self.assertEqual(detail["access-strict"]["text"], "Require fingerprint or password for approvals and renewals")

        # Allowed: prepare with sorted arrays, then allow, then the new session is shown.
        self.reply("access_list", listing([request("r1")], [session("s9")]))
        self.press("access-background",
                   lambda: {w["name"]: w for w in self.describe()["detail"]}["access-background"]["on"])
        confirming = "Confirming access… If the system requests owner verification, complete it within two minutes."
        self.press("access-allow", lambda: self.has_access_status(confirming))
        self.assertTrue(wait_for(lambda: self.sent("access_allow")))
        prepared = self.sent("access_prepare")[0]
        self.assertEqual(prepared["targets"], ["t-a", "t-b"])
        self.assertEqual(prepared["capabilities"], ["navigate", "read"])
        self.assertEqual((prepared["duration_s"], prepared["background"], prepared["assurance"]),
                         (3600, "continue_approved", "standard"))
        self.assertEqual({k: v for k, v in self.sent("access_allow")[0].items() if k not in ("op", "id")},
                         {"approval_id": "A-1"})
        self.assertTrue(wait_for(lambda: self.texts("detail")[:2] == ["Agent s9", "Running"]), self.describe())
        self.assertEqual(self.texts("actions"), ["Pause", "End access"])

        # An echo in another order allows nothing.
        wrong = {k: v for k, v in prepared.items() if k not in ("op", "id")}
        wrong["targets"] = ["t-b", "t-a"]
        self.reply("access_prepare", {"result": {"approval_id": "A-2", "selection": wrong}})
        self.owner("activate:access-request-r1")
        changed = "This request changed. Review its updated scope before allowing access."
        self.press("access-allow", lambda: self.has_access_status(changed))
        self.assertEqual(len(self.sent("access_allow")), 1)

        # "Not now" declines and the pane falls back to the placeholder.
        self.reply("access_list", listing([], [session("s9")]))
        self.press("access-not-now", lambda: bool(self.sent("access_decline")))
        self.assertEqual(self.sent("access_decline")[0]["request_id"], "r1")
        self.assertTrue(wait_for(lambda: self.texts("detail")[:1] == ["Access requests"]))
        self.assertNotIn("Agent r1", self.texts("list"))

    def test_allow_keeps_its_state_across_refreshes(self):
        """With "strict" alone supported, unticking it leaves Allow enabled through the 5 s
        refreshes, and pressing it says the mode is not available."""
        strict_only = dict(SUPPORTED, assurance=["strict"])
        self.reply("access_list", listing([request("r1")], supported=strict_only))
        self.open()
        self.assertTrue(wait_for(lambda: "Agent r1" in self.texts("list")))
        self.owner("activate:access-request-r1")
        self.owner("activate:access-strict")
        self.assertFalse({w["name"]: w for w in self.describe()["detail"]}["access-strict"]["on"])
        for look in ("First look.", "Second look."):
            self.reply("access_list", listing([request("r1")], supported=strict_only, owner_status=look))
            self.wait_access_status(look)  # a timer refresh came back with nothing new
            # Enabled again once it has ended (the next one may already run: then after that).
            self.view_with_actions([("Allow for 1 hour", True), ("Not now", True)], timeout=20)
        unavailable = "This approval mode is not available. Refresh and review the request."
        self.press("access-allow", lambda: self.has_access_status(unavailable))
        self.assertEqual(self.sent("access_prepare"), [])

    def ping_times(self, until, least=5, timeout=60):
        """Pings the application's main loop (the test action answers from it) one after another
        until `until()` holds and at least `least` were sent, or `timeout` seconds passed: each
        round trip in seconds, each checked for its answer."""
        times = []
        deadline = time.monotonic() + timeout
        while len(times) < least or not (until() or time.monotonic() > deadline):
            tag = f"{len(times)}-{time.monotonic()}"
            began = time.monotonic()
            self.owner(f"ping:{tag}")
            times.append(time.monotonic() - began)
            self.wait_entry(lambda e: e.get("pong") == tag, 5)
        return times

    def test_hostile_helper_never_holds_the_window_up(self):
        """A list of thousands of entries, then a helper that streams lines for ever: the list
        shows its first entries with a count of the rest, every ping is answered while the
        helper streams, and the helper is ended past its bound with the channel's text."""
        many = [request(f"r{n}") for n in range(3000)]
        self.reply("access_list", listing(many))
        self.open()
        self.assertTrue(wait_for(lambda: "2900 more not shown" in self.texts("list"), 30), self.texts("list")[-3:])
        idle = self.ping_times(lambda: True)
        self.reply("access_list", {"stream": json.dumps({"event": "noise", "pad": "x" * 20})})
        bounded = lambda: any(e.get("access_status") == "Owner response exceeded its bound." for e in self.entries())
        streaming = self.ping_times(bounded, least=20)
        self.assertTrue(bounded())
        helpers = [r["pid"] for r in read_records(self.helper_record) if "argv" in r]
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{helpers[0]}") or
                                 read(f"/proc/{helpers[0]}/stat").split(")")[-1].split()[0] == "Z", 10))
        load = read("/proc/loadavg").split()[:3]
        median = sorted(streaming)[len(streaming) // 2]
        figures = (f"ping round trips (gdbus call included): idle median {sorted(idle)[len(idle) // 2] * 1000:.0f} ms, "
                   f"while streaming median {median * 1000:.0f} ms, max {max(streaming) * 1000:.0f} ms over "
                   f"{len(streaming)}; load average {' '.join(load)}")
        print("\n" + figures, file=sys.stderr)
        # Bounds a busy machine keeps with room to spare (a gdbus call alone takes a fair part of
        # them there), while a window held up by the helper misses them.
        self.assertLess(median, 2.0, figures)
        self.assertLess(max(idle + streaming), 5.0, figures)

    def test_end_during_refresh_is_queued_once_and_incomplete_session(self):
        incomplete = session("s2")
        del incomplete["session_id"]
        self.reply("access_list", listing([], [session("s1"), incomplete]))
        # A kept size opens the window at that size.
        os.makedirs(f"{self.bundle.home}/.config/qel-terminal", mode=0o700, exist_ok=True)
        with open(os.open(f"{self.bundle.home}/.config/qel-terminal/defaults.json", os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            json.dump({"QELAccessWindow": "800 600"}, out)
        self.open()
        self.assertTrue(wait_for(lambda: "Agent s1" in self.texts("list")))
        access = search("Access — QEL Terminal")
        self.assertIn("Geometry: 800x600", window_test.DESKTOP.x("xdotool", "getwindowgeometry", access[0]))
        self.owner("activate:access-session-s1")
        self.assertEqual(self.texts("actions"), ["Pause", "End access"])
        self.assertEqual(self.texts("detail")[:3], ["Agent s1", "Running", "2h 0m remaining"])

        self.reply("access_list", dict(listing([], [session("s1", "paused"), incomplete]), delay=3))
        self.owner("activate:access-refresh")
        self.wait_access_status("Refreshing access…")
        lists = len(self.sent("access_list"))
        self.owner("activate:access-end")
        self.wait_access_status("Finishing the current refresh…")
        self.owner("activate:access-pause-resume")  # a second action while one waits: dropped
        self.assertTrue(wait_for(lambda: self.sent("access_end")))
        ended = self.sent("access_end")[0]
        self.assertEqual({k: v for k, v in ended.items() if k not in ("op", "id")}, {"session_id": "S-s1"})
        # The refresh went first; then the end, and its success forces another refresh.
        ops = [r["line"]["op"] for r in self.requests()]
        self.assertEqual(ops[ops.index("access_end") - 1], "access_list")
        self.assertTrue(wait_for(lambda: len(self.sent("access_list")) >= lists + 1))
        self.assertEqual(self.sent("access_pause"), [])

        self.reply("access_list", listing([], [session("s1"), incomplete]))
        self.owner("activate:access-session-s2")
        self.wait_access_status("Session details are incomplete. Refresh before changing access.")
        view = self.describe()
        self.assertEqual((view["detail"], view["actions"]), ([], []))
        # Quit: nothing the sanitizers object to.
        self.bundle.process.send_signal(signal.SIGTERM)
        self.bundle.assert_clean_exit(self)


if __name__ == "__main__":
    unittest.main()
