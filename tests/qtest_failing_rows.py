#!/usr/bin/python3
"""Runs a Qt Test program and prints what its rows that did not pass said.

    qtest_failing_rows.py --log LOG -- PROGRAM [ARGUMENT...]

Qt Test prints a row's messages (QINFO, QDEBUG, QWARN) before the row's
result line. A sweep of a thousand rows that fails in one would bury that
row's lines among the passing rows' when CTest shows a failed suite's output.
This keeps, of each row, its messages only when its result is not PASS (a
FAIL!, a SKIP, an XPASS), and every line outside a row: the start, the
totals, and the messages of a row that never ended (a crash, an abort).

The whole output goes to LOG as it comes, named on the first line: a suite
that CTest stops at its time limit is read there. The program's exit status
is this one's, and a program ended by a signal ends this one by it too.
"""

import os
import re
import resource
import signal
import subprocess
import sys
import threading

# A row's result, the line that ends its messages.
RESULT = re.compile(rb"^(PASS|FAIL!|XFAIL|XPASS|SKIP|BPASS|BFAIL|BXPASS|BXFAIL) *: ")
# Lines of the run, not of a row: Qt Test's start, its configuration and its end.
RUN_LINE = re.compile(rb"^(\*{9} |Config: |Totals: )")
# How long the output is still read once the program has ended, in seconds.
LINGER = 2


class Filter:
    def __init__(self, out):
        self.out = out
        self.pending = []      # the current row's lines, until its result
        self.last = "shown"    # what became of the last line: "shown", "pending", "left out"
        self.left_out = 0

    def line(self, raw):
        text = raw.rstrip(b"\r\n")
        # A message's further lines ("   Loc: [...]", "   Actual ...") go with it.
        if text[:1] in (b" ", b"\t") and self.last != "shown":
            if self.last == "pending":
                self.pending.append(raw)
            else:
                self.left_out += 1
            return
        if RESULT.match(text):
            if text.startswith(b"PASS "):
                self.left_out += len(self.pending) + 1
                self.last = "left out"
            else:
                self.show(*self.pending, raw)
                self.last = "shown"
            self.pending = []
        elif RUN_LINE.match(text) or text[:1] in (b" ", b"\t"):
            self.show(raw)
            self.last = "shown"
        else:
            self.pending.append(raw)
            self.last = "pending"

    def end(self, log):
        self.show(*self.pending)
        self.pending = []
        if self.left_out:
            self.show(f"({self.left_out} lines of passing rows left out: {log})\n".encode())

    def show(self, *lines):
        for raw in lines:
            self.out.write(raw if raw.endswith(b"\n") else raw + b"\n")
        self.out.flush()


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "--log" or args[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    log_path, command = args[1], args[3:]
    out = sys.stdout.buffer
    out.write(f"(the whole output: {log_path})\n".encode())
    out.flush()

    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    # Stopped, this ends the program and still prints what its last row said.
    signal.signal(signal.SIGTERM, lambda *_: program.terminate())
    signal.signal(signal.SIGINT, lambda *_: program.terminate())

    rows = Filter(out)
    lock = threading.Lock()
    log = open(log_path, "wb")

    def copy():
        for raw in program.stdout:
            with lock:
                log.write(raw)
                log.flush()
                rows.line(raw)

    reader = threading.Thread(target=copy, daemon=True)
    reader.start()
    status = program.wait()
    # A process the program started and left running (a server under Wine)
    # may hold the output open: what it writes later is not waited for.
    reader.join(LINGER)
    with lock:
        rows.end(log_path)

    if status < 0:
        # The program's report of the signal is in its output; CTest names it from ours.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    return status


if __name__ == "__main__":
    sys.exit(main())
