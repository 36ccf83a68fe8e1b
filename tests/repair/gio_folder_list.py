#!/usr/bin/python3
"""A file manager's list of one folder, kept from GIO's folder monitor.

    gio_folder_list.py FOLDER MODE [QUIET_SECONDS]

MODE is "renames" (G_FILE_MONITOR_WATCH_MOVES: a move within the folder is
one RENAMED event) or "deletions" (no move flag: a move is a DELETED of the
old name and a CREATED of the new one; pcmanfm's libfm watches folders so,
with G_FILE_MONITOR_WATCH_MOUNTS alone).

Prints "ready" once the folder is watched and listed, then reads standard
input until it ends (the caller does what it means to meanwhile), waits until
no event has come for QUIET_SECONDS (1 by default), and prints the list as
"name size" lines, sorted by name. The size is the one a file manager would
show: queried when the name was listed or when its last event came, as
libfm queries a listed file again when an event names it; -1 where that
query failed. The events, one a line, go to standard error, for a failing test to
show.

The list adds a name on CREATED, MOVED_IN and on the new name of a RENAMED
or MOVED, drops it on DELETED, MOVED_OUT and on the old name of a RENAMED or
MOVED, and only asks a listed name again on the other events. As in libfm, a
change to a name that is not listed adds nothing: a name once dropped stays
dropped until the folder is read again.

Exits 77 where GIO for Python is missing.
"""

import os
import sys

try:
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError) as error:
    print(f"GIO for Python is missing: {error}", file=sys.stderr)
    sys.exit(77)

MODES = {
    "renames": Gio.FileMonitorFlags.WATCH_MOVES,
    "deletions": Gio.FileMonitorFlags.NONE,
}

ADDS = {Gio.FileMonitorEvent.CREATED, Gio.FileMonitorEvent.MOVED_IN}
DROPS = {Gio.FileMonitorEvent.DELETED, Gio.FileMonitorEvent.MOVED_OUT}
MOVES = {Gio.FileMonitorEvent.RENAMED, Gio.FileMonitorEvent.MOVED}


def size_of(file):
    try:
        return file.query_info(Gio.FILE_ATTRIBUTE_STANDARD_SIZE, Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS,
                               None).get_size()
    except GLib.Error:
        return -1


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[2] not in MODES:
        print(__doc__, file=sys.stderr)
        return 2
    folder = Gio.File.new_for_path(sys.argv[1])
    quiet_ms = int(float(sys.argv[3]) * 1000) if len(sys.argv) == 4 else 1000

    # Watched before it is listed, so that nothing done after "ready" is missed.
    monitor = folder.monitor_directory(MODES[sys.argv[2]], None)
    listed = {}
    for info in folder.enumerate_children(Gio.FILE_ATTRIBUTE_STANDARD_NAME + "," + Gio.FILE_ATTRIBUTE_STANDARD_SIZE,
                                          Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS, None):
        listed[info.get_name()] = info.get_size()

    loop = GLib.MainLoop()
    state = {"input_ended": False, "quiet": None}

    def quiet_timer_restart():
        if state["quiet"] is not None:
            GLib.source_remove(state["quiet"])
        state["quiet"] = GLib.timeout_add(quiet_ms, lambda: loop.quit() or False)

    def name_of(file):
        return None if file is None else file.get_basename()

    def on_event(_monitor, file, other, event):
        name, other_name = name_of(file), name_of(other)
        print(f"{event.value_nick}\t{name}\t{other_name or ''}", file=sys.stderr, flush=True)
        if event in ADDS:
            listed[name] = size_of(file)
        elif event in DROPS:
            listed.pop(name, None)
        elif event in MOVES:
            listed.pop(name, None)
            if other is not None and other.has_parent(folder):
                listed[other_name] = size_of(other)
        elif name in listed:
            listed[name] = size_of(file)
        if state["input_ended"]:
            quiet_timer_restart()

    monitor.connect("changed", on_event)

    def on_input(channel, condition):
        if condition & GLib.IO_IN and os.read(channel.unix_get_fd(), 4096):
            return True
        state["input_ended"] = True
        quiet_timer_restart()
        return False

    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)

    print("ready", flush=True)
    loop.run()
    monitor.cancel()
    for name in sorted(listed):
        print(f"{name} {listed[name]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
