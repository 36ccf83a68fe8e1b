#!/usr/bin/python3
"""Drops files on the real zeved window the way a user does, on an X display.

    realdrag.py [--own-display] [--wine-run WINE_RUN] PROGRAM

Starts PROGRAM (zeved, or zeved.exe run through WINE_RUN under Wine), starts
dragsource.py offering a case's files, and drags them with the pointer from
that window onto zeved's: the drop comes through the X server's drag and drop
(XDND) to Qt's xcb platform, or to Wine, which hands it to the Windows program
as WM_DROPFILES. The boxes that follow are found by their captions, their texts
read with Ctrl+C from the clipboard, and answered with Return; what the drop
did is judged from the files' bytes on disk.

Every wait is for a condition, with a bound; a drop that does not arrive fails
the case with what was seen instead. --own-display runs all this on a virtual
X display of its own (Xvfb), on a number from :90 up, which it names before
and once it starts; never on :0, a desktop's. Exits 77 when a tool it needs
is missing.
"""

import argparse
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
SKIP = 77
SCREEN = "1024x768x24"
WINESERVER = "/usr/lib/wine/wineserver"

MAIN_CAPTION = "ぬゆ絵チャットのアニメデータを修正するツール"
MESSAGE_CAPTION = "zeved"
CONFIRM_CAPTION = "警告"

# The block the fields' starting values make.
BLOCK = (b"layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\n"
         b"image_width=900\r\nimage_height=1200\r\ncount_lines=6000\r\nquality=1\r\n")

# Wine starts its desktop process with the first program of a prefix.
START_BOUND = 90
BOUND = 15


class Failure(Exception):
    pass


def wait_for(what, probe, bound=BOUND, interval=0.05):
    """Polls probe() until it returns something true, for at most `bound` seconds."""
    deadline = time.monotonic() + bound
    while True:
        try:
            result = probe()
        except Failure as failure:
            raise Failure(f"{failure} while waiting for {what}") from None
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what} after {bound} s")
        time.sleep(interval)


def xdotool(*args, check=True):
    run = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True)
    if check and run.returncode != 0:
        raise Failure(f"xdotool {' '.join(map(str, args))} failed: {run.stderr.strip()}")
    return run.stdout


def visible_windows(caption):
    # xdotool matches a regular expression: the captions hold no special characters.
    out = xdotool("search", "--onlyvisible", "--name", f"^{caption}$", check=False)
    return [int(line) for line in out.split()]


def has_icon(window):
    """Whether the window gives the desktop an icon of its own (_NET_WM_ICON)."""
    run = subprocess.run(["xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True)
    return run.returncode == 0 and "_NET_WM_ICON = " in run.stdout


def geometry(window):
    values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


class Clipboard:
    """The CLIPBOARD selection's text, read through GTK."""

    def __init__(self):
        import gi
        gi.require_version("Gdk", "3.0")
        gi.require_version("Gtk", "3.0")
        from gi.repository import Gdk, Gtk
        self._clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

    def text(self):
        return self._clipboard.wait_for_text() or ""


class Lines:
    """A child's stdout, line by line, waited on with a bound."""

    def __init__(self, process):
        self.seen = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(process.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def next_matching(self, what, accept, alive=lambda: None, bound=BOUND):
        """The next line whose words `accept`; alive() raises if the wait is in vain."""
        deadline = time.monotonic() + bound
        while True:
            try:
                alive()
            except Failure as failure:
                raise Failure(f"{failure} while waiting for {what}; the drag source said: {self.seen}") from None
            try:
                line = self._queue.get(timeout=0.1)
            except queue.Empty:
                if time.monotonic() > deadline:
                    raise Failure(f"gave up waiting for {what} after {bound} s; the drag source said: {self.seen}")
                continue
            if line is None:
                raise Failure(f"the drag source ended before {what}; it said: {self.seen}")
            self.seen.append(line)
            words = line.split()
            if accept(words):
                return words


# What follows a drop, step by step.

@dataclass
class PressOk:
    """Presses the main window's OK button from the keyboard: it has the focus.

    No wait for the dropped log to be chosen comes first: zeved has handled
    the drop before the key can arrive. Qt queues the handling before it tells
    the source the drop is done, and Wine posts WM_DROPFILES before that, and
    a window takes its posted messages before its input.
    """


@dataclass
class Box:
    """A box that must come up with this caption and text; answered with Return."""
    caption: str
    text: str


@dataclass
class Case:
    name: str
    files: dict          # name -> bytes, dropped in this order
    steps: list
    repaired: set = field(default_factory=set)


LOG = b"\x01\x00nylg-log\r\n\xff\xfe" + bytes(range(256)) * 4
CASES = [
    Case("one log, then OK",
         {"お絵かき 1.nylg": LOG},
         [PressOk(), Box(MESSAGE_CAPTION, "修正しました")],
         repaired={"お絵かき 1.nylg"}),
    Case("a file that is no log",
         {"notes.txt": b"no log\n"},
         [Box(MESSAGE_CAPTION, "非対応ファイルです")]),
    Case("two logs and a text file",
         {"a.nylg": LOG + b"a", "b 2.tmp": LOG + b"b", "readme.txt": b"not a log\n"},
         [Box(CONFIRM_CAPTION, "3個のファイルを修正します。よろしいですか？\n(nylg/tmp以外のファイルは無視されます）"),
          Box(MESSAGE_CAPTION, "2個のnylg・tmpファイルを修正しました")],
         repaired={"a.nylg", "b 2.tmp"}),
]


class Program:
    """One run of zeved, a copy in a folder of its own: it stages its block beside itself."""

    def __init__(self, program, wine_run, work):
        folder = work / "program"
        folder.mkdir()
        copy = folder / Path(program).name
        shutil.copy2(program, copy)
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", XDG_STATE_HOME=str(work / "state"))
        if wine_run:
            # Wine's own platform is Windows': no host platform is passed on.
            env.pop("QT_QPA_PLATFORM", None)
            # A crash ends the program instead of holding it in Wine's debugger,
            # which would keep the Wine session, and the test, waiting.
            env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winedbg.exe=d"
            command = [wine_run, str(copy)]
        else:
            env["QT_QPA_PLATFORM"] = "xcb"
            command = [str(copy)]
        self.log = work / "program.log"
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)

    def check_running(self):
        if self.process.poll() is not None:
            raise Failure(f"zeved ended (status {self.process.returncode})")

    def output(self, lines=40):
        said = self.log.read_text(errors="replace").strip().splitlines()[-lines:]
        return "\n".join(said) or "(none)"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(BOUND)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Session:
    def __init__(self, args):
        self.args = args
        self.clipboard = Clipboard() if args.wine_run else None

    def main_window(self, program):
        def shown():
            program.check_running()
            return visible_windows(MAIN_CAPTION)
        return wait_for(f"the window \"{MAIN_CAPTION}\"", shown, bound=START_BOUND)[0]

    def drag(self, files, target, program):
        """Drags `files` from a new drag source onto the middle of `target`."""
        source = subprocess.Popen([sys.executable, str(HERE / "dragsource.py"), *map(str, files)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11"))
        try:
            said = Lines(source)
            _, x, y, width, height = said.next_matching("the drag source's window", lambda w: w[0] == "ready")
            start = (int(x) + int(width) // 2, int(y) + int(height) // 2)
            xdotool("mousemove", "--sync", *start)
            xdotool("mousedown", 1)
            # Past GTK's drag threshold, still inside the source.
            xdotool("mousemove", "--sync", start[0] + 40, start[1])
            said.next_matching("the drag to start", lambda w: w[0] == "begin")
            # The middle column of the window lies between the number fields, which
            # would take a drop of text for themselves: a drop there is the window's.
            tx, ty, tw, th = geometry(target)
            xdotool("mousemove", "--sync", tx + tw // 2, ty + th // 2)
            said.next_matching("zeved's window to accept the drag as a copy",
                               lambda w: w == ["over", str(target), "copy"], program.check_running)
            xdotool("mouseup", 1)
            end = said.next_matching("the end of the drag", lambda w: w[0] == "end", program.check_running)
            if end[1:] != ["dropped", "copy"]:
                raise Failure(f"the drop was not taken as a copy: {' '.join(end)}")
            source.wait(BOUND)
        finally:
            if source.poll() is None:
                xdotool("mouseup", 1, check=False)
                source.kill()
                source.wait()

    def box(self, step, program):
        def shown():
            program.check_running()
            return visible_windows(step.caption)
        window = wait_for(f"the box \"{step.caption}\"", shown)[0]
        if self.args.wine_run:
            self.check_text(step, window)
        return window

    def check_text(self, step, window):
        """Reads the box's text: Qt copies a box whole with Ctrl+C on Windows alone."""
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", "ctrl+c")
        # The caption, the text and the buttons, each ended by a dashed line.
        seen = []

        def copied():
            text = self.clipboard.text().replace("\r\n", "\n")
            seen[:] = [text]
            return f"\n{step.caption}\n" in text and f"\n{step.text}\n" in text
        try:
            wait_for(f"the box's text \"{step.text}\"", copied)
        except Failure as failure:
            raise Failure(f"{failure}; the clipboard held: {seen[0]!r}") from None

    def answer(self, step, window, program):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", "Return")

        def closed():
            program.check_running()
            return window not in visible_windows(step.caption)
        wait_for(f"the box \"{step.caption}\" to close", closed)

    def press_ok(self, main):
        xdotool("windowfocus", "--sync", main)
        xdotool("key", "--clearmodifiers", "Return")

    def run(self, case, work):
        files = []
        for name, content in case.files.items():
            path = work / name
            path.write_bytes(content)
            files.append(path)

        def check_files(expect_repaired):
            for path in files:
                original = case.files[path.name]
                expected = BLOCK + original if path.name in expect_repaired else original
                actual = path.read_bytes()
                if actual != expected:
                    state = "repaired" if path.name in expect_repaired else "untouched"
                    raise Failure(f"{path.name} should be {state}; it starts with {actual[:120]!r}")

        program = Program(self.args.program, self.args.wine_run, work)
        try:
            main = self.main_window(program)
            # The icon comes once the window is painted; under Wine, from the
            # program's Windows resources.
            if not self.args.wine_run:
                wait_for("the window's icon", lambda: has_icon(main))
            self.drag(files, main, program)
            # The drop itself writes nothing: a log is only chosen, and a batch is asked about first.
            check_files(set())
            for index, step in enumerate(case.steps):
                last = index == len(case.steps) - 1
                if isinstance(step, PressOk):
                    self.press_ok(main)
                    continue
                window = self.box(step, program)
                check_files(case.repaired if last else set())
                self.answer(step, window, program)
            program.check_running()
            check_files(case.repaired)
        except Failure as failure:
            raise Failure(f"{failure}\n    zeved's output: {program.output()}") from None
        finally:
            program.stop()


def wait_for_wine_to_end():
    """Waits for the prefix's Wine session to end, so the next starts on this display."""
    try:
        subprocess.run([WINESERVER, "-w"], timeout=START_BOUND)
    except subprocess.TimeoutExpired:
        # Its programs would hold every later case and test of the prefix.
        subprocess.run([WINESERVER, "-k"])
        raise Failure(f"the Wine session of the prefix did not end within {START_BOUND} s; ended it")


# The displays a virtual server of this test may take. A desktop's own server
# is :0, or another number below these (a second seat, a remote session); a
# server on :0 started by a test would hold the name a desktop is then given.
OWN_DISPLAYS = range(90, 190)


def start_virtual_display():
    """Starts Xvfb on the first display of OWN_DISPLAYS it can take.

    Returns the server and its display name, or (None, None). Xvfb is told its
    number and says once it listens (-displayfd): a number another server holds,
    or one that a second run takes in the same instant, makes it end instead, and
    the next is tried. -noreset keeps the server as it is between the cases,
    when no client may be connected: a server resetting then refuses the next
    program's connection.
    """
    print(f"realdrag: starting Xvfb on the first free display from :{OWN_DISPLAYS[0]} "
          f"to :{OWN_DISPLAYS[-1]}", flush=True)
    for number in OWN_DISPLAYS:
        read, write = os.pipe()
        server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write), "-screen", "0", SCREEN,
                                   "-nolisten", "tcp", "-noreset"],
                                  pass_fds=(write,), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        said = b""
        deadline = time.monotonic() + BOUND
        try:
            while not said.endswith(b"\n"):
                ready, _, _ = select.select([read], [], [], max(deadline - time.monotonic(), 0))
                chunk = os.read(read, 16) if ready else b""
                if not chunk:
                    break
                said += chunk
        finally:
            os.close(read)
        if said.strip() == str(number).encode():
            print(f"realdrag: Xvfb runs on display :{number}", flush=True)
            return server, f":{number}"
        server.terminate()
        server.wait()
    print(f"realdrag: Xvfb took none of the displays :{OWN_DISPLAYS[0]} to :{OWN_DISPLAYS[-1]}")
    return None, None


def run_on_own_display(command):
    """Runs `command` on a new virtual X display and returns its exit status."""
    server, display = start_virtual_display()
    if server is None:
        return 1
    try:
        env = dict(os.environ, DISPLAY=display)
        # This server has no authorization: a cookie for another would be offered in vain.
        env.pop("XAUTHORITY", None)
        driver = subprocess.Popen(command, env=env)
        # Stopped by CTest's timeout, the driver still ends its zeved and drag source.
        signal.signal(signal.SIGTERM, lambda *_: driver.terminate())
        return driver.wait()
    finally:
        server.terminate()
        server.wait()


def missing_tools(args):
    missing = [tool for tool in ("xdotool", "xprop") if not shutil.which(tool)]
    if args.own_display and not shutil.which("Xvfb"):
        missing.append("Xvfb")
    if args.wine_run and not os.access(WINESERVER, os.X_OK):
        missing.append(WINESERVER)
    try:
        import gi
        gi.require_version("Gtk", "3.0")
    except (ImportError, ValueError):
        missing.append(f"GTK 3 for {sys.executable} (python3-gi, gir1.2-gtk-3.0)")
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--wine-run", help="runs the Windows program under Wine")
    parser.add_argument("--own-display", action="store_true", help="run on a virtual X display of its own (Xvfb)")
    args = parser.parse_args()

    missing = missing_tools(args)
    if missing:
        print("realdrag: skipped, missing: " + ", ".join(missing))
        return SKIP
    if args.own_display:
        command = [sys.executable, __file__, args.program]
        if args.wine_run:
            command += ["--wine-run", args.wine_run]
        return run_on_own_display(command)
    if not os.environ.get("DISPLAY"):
        print("realdrag: no X display; use --own-display")
        return 2
    # Stopped, the cases still end their zeved and drag source.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    session = Session(args)
    failed = 0
    for case in CASES:
        with tempfile.TemporaryDirectory(prefix="zeved-realdrag-") as folder:
            try:
                if args.wine_run:
                    wait_for_wine_to_end()
                session.run(case, Path(folder))
                print(f"PASS   {case.name}", flush=True)
            except Failure as failure:
                failed += 1
                print(f"FAIL   {case.name}: {failure}", flush=True)
            except Exception:
                failed += 1
                print(f"FAIL   {case.name}:\n{traceback.format_exc()}", flush=True)
    if args.wine_run:
        try:
            wait_for_wine_to_end()
        except Failure as failure:
            failed += 1
            print(f"FAIL   after the cases: {failure}", flush=True)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
