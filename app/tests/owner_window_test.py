#!/usr/bin/env python3
"""The owner windows of the built QELTerminal under Xvfb, with the fake owner helper and the
fake gated broker staged beside it in bin/. Controls are pressed, alerts and save panels
answered through the test build's "test-owner" action; what the owner would read arrives in
QEL_TEST_OWNER_LOG. Only processes this test started are ever signalled."""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen  # noqa: E402
import window_test  # noqa: E402
from window_test import Bundle, read, wait_for  # noqa: E402

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fakes")
TOKEN = "TOKEN-8f3a1c"


def setUpModule():
    window_test.setUpModule()


def tearDownModule():
    window_test.tearDownModule()


class OwnerHarness(unittest.TestCase):
    """The built application with the fake helper and broker staged beside it; no tests."""

    def setUp(self):
        self.bundle = Bundle()
        self.addCleanup(self.bundle.stop)
        root = self.bundle.root
        shutil.copy2(f"{FAKES}/owner-helper", f"{root}/bin/qel-terminal-vesk-owner")
        shutil.copy2(f"{FAKES}/qel-vesk", f"{root}/bin/qel-vesk")
        self.log = f"{root}/owner-log.ndjson"
        self.helper_record = f"{root}/helper.ndjson"
        self.vesk_record = f"{root}/vesk.ndjson"
        self.script = {"record": self.helper_record, "ops": {
            "pairing": {"result": {"endpoint": "http://127.0.0.1:7434", "executor_token": TOKEN}},
            "setup": {"result": {"config_path": "/srv/owner/config.json", "caller_home": "/srv/caller",
                                 "endpoint": "http://[::1]:7434"}},
            "prepare": {"result": {"approval_id": "A1", "approval": {
                "origin": "https://example.com", "subject": "s", "run": "r", "class": "act",
                "lifetime_s": 60, "uses": 2}}},
            "approve": {"result": {"signed_grant": {"grant": "g", "sig": "x"}, "summary": "Issued."}},
            "access_list": {"result": {"requests": [], "sessions": []}},
        }}
        bin_folder = f"{self.bundle.home}/.local/bin"
        os.makedirs(bin_folder)
        with open(f"{bin_folder}/bn", "w") as out:
            out.write("#!/bin/sh\nexit 1\n")
        os.chmod(f"{bin_folder}/bn", 0o755)
        # The broker must inherit the application's standard input: give it a file of its own.
        self.stdin_path = f"{root}/stdin"
        open(self.stdin_path, "w").close()

    def start(self, owner_timeout_ms=3000):
        with open(f"{self.bundle.root}/script.json", "w") as out:
            json.dump(self.script, out)
        env = {"QEL_TEST_OWNER_LOG": self.log, "QEL_FAKE_OWNER": f"{self.bundle.root}/script.json",
               "QEL_FAKE_VESK_RECORD": self.vesk_record, "QEL_TEST_OWNER_TIMEOUT_MS": str(owner_timeout_ms),
               # The token leaves the clipboard after this long: long enough that the test's
               # other copy lands before it on a busy machine, where a gdbus call takes seconds.
               "QEL_TEST_OWNER_CLIPBOARD_MS": "8000", "BN_HOME": "/inherited/bn"}
        real_popen = subprocess.Popen
        stdin = open(self.stdin_path)
        self.addCleanup(stdin.close)

        def popen(*args, **kwargs):
            kwargs["stdin"] = stdin
            return real_popen(*args, **kwargs)
        subprocess.Popen = popen
        try:
            self.bundle.start(extra_env=env)
        finally:
            subprocess.Popen = real_popen
        self.bundle.window()

    def action(self, name, parameter=None):
        argument = "[]" if parameter is None else f"[<'{parameter}'>]"
        result = subprocess.run(["gdbus", "call", "--session", "--dest", "org.qel.terminal",
                                 "--object-path", "/org/qel/terminal", "--method",
                                 "org.gtk.Actions.Activate", name, argument, "{}"],
                                env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=window_test.DESKTOP.bus_address),
                                capture_output=True, text=True, timeout=20)
        if "test-owner" in result.stderr:
            self.skipTest("built without QEL_APP_TEST_HOOKS")
        self.assertEqual(result.returncode, 0, result.stderr)

    def owner(self, command):
        self.action("test-owner", command)

    def entries(self):
        return [json.loads(line) for line in read(self.log).splitlines()]

    def wait_entry(self, predicate, timeout=20):
        found = wait_for(lambda: next((e for e in self.entries() if predicate(e)), None), timeout)
        self.assertIsNotNone(found, self.entries())
        return found

    def wait_status(self, text, timeout=20):
        return self.wait_entry(lambda e: e.get("status") == text, timeout)

    def requests(self):
        return [json.loads(line) for line in read(self.helper_record).splitlines() if "line" in json.loads(line)]

    def open_access_and_close_it(self):
        """Opens "Access…" for its buttons, then hides it: a hidden Access window sends nothing, so
        its periodic refresh never meets the owner windows' operations."""
        self.action("access")
        self.owner("close-access")

    def private_configuration(self):
        folder = f"{self.bundle.home}/.local/share/qel-terminal/browser-owner"
        os.makedirs(folder, mode=0o700)
        with open(f"{folder}/config.json", "w") as out:
            out.write("{}")
        os.chmod(f"{folder}/config.json", 0o600)
        return folder


class Owner(OwnerHarness):
    def test_setup_pairing_broker_and_quit(self):
        self.start()
        self.open_access_and_close_it()
        search = lambda title: window_test.DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", title).split()
        self.assertTrue(wait_for(lambda: not search("^Access")))  # only the main window beneath
        before = screen.screen(window_test.DESKTOP.display)
        self.owner("activate:access-connection")
        # No configuration yet: the launch check says so and what to do, no helper started.
        self.wait_status(f"No owner configuration yet ({self.bundle.home}/.local/share/qel-terminal/browser-owner/"
                         "config.json): choose \u201cSet up owner connection\u2026\u201d to make it.")
        self.assertEqual(read(self.helper_record), "")
        # Centred on the screen, so within the main window: the screen shows it there. On a busy
        # machine the status can come after the window was placed, a line or two taller then.
        connection = wait_for(lambda: search("^Browser connection$"))
        self.assertTrue(connection)
        self.assertTrue(wait_for(lambda: window_test.centred(connection[0], grown=60)),
                        window_test.geometry(connection[0]))
        shown = screen.wait_shown(window_test.DESKTOP.display, connection[0], before)
        self.assertTrue(shown.shown(), shown)

        self.owner("activate:access-setup-owner")
        alert = self.wait_entry(lambda e: e.get("alert") == "Set up browser owner authority?")
        self.assertIn("protected by the Secret Service", alert["informative"])
        self.owner("answer:1")
        self.wait_status("status ok")
        folder = f"{self.bundle.home}/.local/share/qel-terminal/browser-owner"
        config = f"{folder}/config.json"
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        document = json.loads(read(config))
        self.assertEqual(document["audience"][len("vesk:"):], document["anchor"]["journal"][len("vesk-owner-"):])
        self.assertEqual(document["anchor"]["program"], f"{self.bundle.home}/.local/bin/bn")
        self.assertEqual(stat.S_IMODE(os.stat(f"{folder}/owner-helper.log").st_mode), 0o600)
        starts = [json.loads(line) for line in read(self.helper_record).splitlines() if "argv" in json.loads(line)]
        self.assertEqual(starts[0]["argv"], ["--config", config])
        # A second setup never touches the file.
        before = read(config)
        self.owner("activate:access-setup-owner")
        self.wait_status("Owner configuration already exists. Refresh status to inspect it.")
        self.assertEqual(read(config), before)

        # Pairing: the token only in the alert and the clipboard, cleared by the timer.
        self.owner("activate:access-pair-browser")
        alert = self.wait_entry(lambda e: e.get("alert") == "Pair the browser executor")
        self.assertTrue(alert["secret"])
        copied = "Executor token copied for 60 seconds. Paste only into QEL Vesk pairing."
        self.owner("answer:1")
        self.wait_status(copied)
        self.wait_entry(lambda e: e.get("clipboard") == "cleared")
        # Again, and once the token is on the clipboard, another copy takes its place.
        self.owner("activate:access-pair-browser")
        self.assertTrue(wait_for(lambda: [e.get("alert") for e in self.entries()].count("Pair the browser executor") == 2))
        self.owner("answer:1")
        self.assertTrue(wait_for(lambda: [e.get("status") for e in self.entries()].count(copied) == 2), self.entries())
        self.owner("copy-other:something else")
        self.wait_entry(lambda e: e.get("clipboard") == "kept")
        for status in (e["status"] for e in self.entries() if "status" in e):
            self.assertNotIn(TOKEN, status)
        self.assertNotIn(TOKEN, read(self.log))
        self.assertNotIn(TOKEN, read(f"{folder}/owner-helper.log"))

        # Revoke: "Cancel" sends nothing.
        sent = len(self.requests())
        self.owner("activate:access-diagnostics")
        self.assertTrue(wait_for(lambda: len(self.requests()) == sent + 1))  # its first status
        self.owner("activate:Revoke all…")
        self.wait_entry(lambda e: e.get("alert") == "Revoke all browser permissions?")
        self.owner("answer:0")
        self.owner("ping:revoked")
        self.wait_entry(lambda e: e.get("pong") == "revoked")
        self.assertEqual(len(self.requests()), sent + 1)  # only the details window's status

        # The broker: argv, environment, inherited input; while it runs only status.
        self.owner("activate:browser-owner-start")
        self.wait_status("Gated broker starting. Refresh status, then pair the extension.")
        broker = json.loads(wait_for(lambda: read(self.vesk_record).splitlines()[0] if read(self.vesk_record) else None))
        self.assertEqual(broker["argv"], ["serve", "--grants", "/srv/owner/config.json"])
        self.assertEqual(broker["QEL_HOME"], "/srv/caller")
        self.assertEqual(broker["QEL_VESK_ADDR"], "[::1]:7434")
        self.assertEqual(broker["BN_HOME"], f"{self.bundle.home}/.brannic-morlan")
        self.assertEqual(broker["stdin"], self.stdin_path)
        self.owner("activate:browser-owner-start")
        wait_for(lambda: self.requests()[-1]["line"]["op"] == "status")
        self.assertEqual([r["line"]["op"] for r in self.requests()].count("setup"), 1)

        # Review, approve and export over an existing file.
        self.owner("activate:browser-owner-review")
        alert = self.wait_entry(lambda e: e.get("alert") == "Allow browser permission?")
        self.assertIn("Lifetime: 60 seconds", alert["informative"])
        self.owner("answer:1")
        panel = self.wait_entry(lambda e: e.get("save_panel") == "Save approved browser grant")
        self.assertEqual(panel["message"], "Give this signed grant to the named workload. It "
                         "still needs its own private key to sign each command.")
        chosen = f"{self.bundle.root}/grant.json"
        with open(chosen, "w") as out:
            out.write("old")
        os.chmod(chosen, 0o644)
        self.owner(f"save:{chosen}")
        self.wait_status("Permission approved and exported.")
        self.assertEqual(stat.S_IMODE(os.stat(chosen).st_mode), 0o600)
        self.assertEqual(json.loads(read(chosen)), {"grant": "g", "sig": "x"})
        self.assertFalse([n for n in os.listdir(self.bundle.root) if n.startswith(".qel-grant-")])

        # Quit: SIGTERM to the helper and the broker.
        helper_pid = starts[-1]["pid"]
        self.bundle.process.send_signal(signal.SIGTERM)
        self.bundle.assert_clean_exit(self)
        self.assertTrue(wait_for(lambda: "SIGTERM" in read(self.vesk_record)))
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{helper_pid}")))

    def test_time_out_busy_and_a_helper_that_never_reads(self):
        self.script["read"] = False
        # Long enough that an application held by the full pipe until the time-out is told from
        # one that answers at once on a busy machine.
        self.start(owner_timeout_ms=10000)
        self.open_access_and_close_it()
        self.private_configuration()
        self.owner("activate:access-diagnostics")
        self.wait_status(
            "Waiting for the owner helper. If the system asks, authenticate with your fingerprint or password within two minutes.")
        self.wait_status("Owner operation outcome unknown. Check status before trying again.", timeout=60)
        # A 200 KiB field fills the pipe the new helper never reads; the application still answers.
        self.owner(f"fill:subject={200 * 1024}")
        self.owner("activate:browser-owner-review")
        self.owner("activate:browser-owner-review")
        self.wait_status("Another owner operation is in progress. Try again when it finishes.")
        self.owner("ping:alive")
        self.wait_entry(lambda e: e.get("pong") == "alive", timeout=60)
        # It answered while the review still waited for the helper, not once the review had
        # timed out (the failure and its report each write the line).
        unknown = "Owner operation outcome unknown. Check status before trying again."
        entries = self.entries()
        pong = next(i for i, e in enumerate(entries) if e.get("pong") == "alive")
        self.assertLess([e.get("status") for e in entries[:pong]].count(unknown), 3, entries)
        # The second request times out too.
        self.assertTrue(wait_for(lambda: [e.get("status") for e in self.entries()].count(unknown) >= 3))
        starts = [json.loads(line) for line in read(self.helper_record).splitlines() if "argv" in json.loads(line)]
        self.assertEqual(len(starts), 2, read(self.helper_record))

    def test_unsafe_log_is_refused(self):
        self.start()
        self.open_access_and_close_it()
        folder = self.private_configuration()
        with open(f"{folder}/owner-helper.log", "w") as out:
            out.write("")
        os.chmod(f"{folder}/owner-helper.log", 0o644)
        self.owner("activate:access-connection")
        self.wait_status("Unsafe owner helper log.")
        os.remove(f"{folder}/owner-helper.log")
        os.symlink(f"{folder}/config.json", f"{folder}/owner-helper.log")
        self.owner("activate:Pair browser…")
        self.wait_status("Cannot open private owner helper log.")
        self.assertEqual(read(self.helper_record), "")


if __name__ == "__main__":
    unittest.main()
