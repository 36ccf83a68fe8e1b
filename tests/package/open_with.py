#!/usr/bin/python3
"""An install's "Open with zeved" starts the installed program with the log.

    open_with.py BUILD_DIR

Installs BUILD_DIR under a new prefix whose path holds a blank and a "$", as
a home folder's may, indexes its entries' types as ./dev.sh install does
(update-desktop-database), and asks GIO, as a file manager does, for the
applications of the log type (application/x-nylg) in that prefix's share
folder; launches zeved's entry with a log under the PATH a desktop session
has before its next login (without the prefix's bin folder), and checks that
the process started is the installed program, given the log. Exits 77 when
GIO for Python or update-desktop-database is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77
DESKTOP_PATH = "/usr/local/bin:/usr/bin:/bin"

# Run with the prefix's environment: GIO reads its folders once, at the start.
LAUNCH = r'''
import os, sys, time
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

log = sys.argv[1]
entries = [app for app in Gio.AppInfo.get_all_for_type("application/x-nylg") if app.get_id() == "zeved.desktop"]
if not entries:
    sys.exit("GIO lists no zeved.desktop for application/x-nylg")
started = []
try:
    entries[0].launch_uris_as_manager([Gio.File.new_for_path(log).get_uri()], None,
                                      GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD, None, None,
                                      lambda app, pid, *_: started.append(pid), None)
except GLib.Error as error:
    sys.exit(f"the entry did not start: {error.message}")
pid = started[0]
# GIO may start a helper (gio-launch-desktop) that then becomes the program.
try:
    deadline = time.monotonic() + 10
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            sys.exit(f"the entry's command ended at once (status {status >> 8}): the program was not started")
        program = os.readlink(f"/proc/{pid}/exe")
        if os.path.basename(program) != "gio-launch-desktop":
            break
        if time.monotonic() > deadline:
            sys.exit("gio-launch-desktop did not start the program within 10 s")
        time.sleep(0.02)
    print(program)
    print(open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[1:-1])
finally:
    if not ended:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
'''


def main():
    try:
        import gi
        gi.require_version("Gio", "2.0")
    except (ImportError, ValueError):
        print("open_with: skipped, GIO for Python (python3-gi) is missing")
        return SKIP
    if not shutil.which("update-desktop-database"):
        print("open_with: skipped, update-desktop-database (desktop-file-utils) is missing")
        return SKIP
    build = Path(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="zeved-open-with-") as work:
        prefix = Path(work) / "a home $HOME" / ".local"
        home = Path(work) / "home"
        home.mkdir()
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix), "--component", "Unspecified"],
                       check=True, stdout=subprocess.DEVNULL)
        # GIO finds the applications of a type in that index, not in the entries.
        subprocess.run(["update-desktop-database", str(prefix / "share/applications")], check=True)
        log = Path(work) / "お絵かき 1.nylg"
        log.write_bytes(b"log")
        env = {
            "PATH": DESKTOP_PATH,
            "HOME": str(home),
            "XDG_DATA_HOME": str(prefix / "share"),
            "XDG_DATA_DIRS": "/usr/share",
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_STATE_HOME": str(home / ".local/state"),
            "QT_QPA_PLATFORM": "offscreen",
            "LC_ALL": "C.UTF-8",
        }
        run = subprocess.run([sys.executable, "-c", LAUNCH, str(log)], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"open_with: {run.stderr.strip()}")
            print(f"  the entry's {next(line for line in (prefix / 'share/applications/zeved.desktop').read_text().splitlines() if line.startswith('Exec='))}")
            return 1
        program, arguments = run.stdout.splitlines()
        expected = str(prefix / "bin" / "zeved")
        if program != expected or arguments != repr([os.fsencode(log)]):
            print(f"open_with: started {program} with {arguments}; expected {expected} with {[str(log)]}")
            return 1
        print(f"open_with: {expected} started with {log.name}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
