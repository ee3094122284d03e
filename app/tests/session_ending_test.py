#!/usr/bin/env python3
"""end_session() of the window tests, beside processes of other tests: any of them may be named
with bytes that are not text (a resource monitor test names its processes so)."""
import ctypes
import os
import subprocess
import sys
import unittest

import window_test

PR_SET_NAME = 15
# Named, it says so and waits for its end.
NAMED = ("import ctypes, signal, sys\n"
         f"ctypes.CDLL(None).prctl({PR_SET_NAME}, bytes.fromhex(sys.argv[1]), 0, 0, 0)\n"
         "print(flush=True)\n"
         "signal.pause()\n")


def start(name, **options):
    process = subprocess.Popen([sys.executable, "-c", NAMED, name.hex()], stdout=subprocess.PIPE, **options)
    process.stdout.readline()  # named by now
    return process


class EndSession(unittest.TestCase):
    def test_ends_a_whole_session_among_processes_named_with_any_bytes(self):
        outsider = start(b"\xfe\xff not text")
        self.addCleanup(outsider.wait)
        self.addCleanup(outsider.kill)
        leader = start(b"\xfe session", start_new_session=True)
        self.addCleanup(leader.wait)
        self.addCleanup(leader.kill)
        with open(f"/proc/{leader.pid}/comm", "rb") as comm:
            self.assertEqual(comm.read(), b"\xfe session\n")
        window_test.end_session(leader.pid)
        self.assertEqual(leader.wait(), -9)
        self.assertIsNone(outsider.poll(), "a process outside the session was ended")


if __name__ == "__main__":
    unittest.main()
