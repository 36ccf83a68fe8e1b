#!/usr/bin/python3
"""A drag source on an X display that offers files as a file manager does.

    dragsource.py FILE...

Shows a small undecorated window at the top left of the screen. A drag
started on it with the first button carries the files as text/uri-list and
offers copy, move and link, as file managers do; the drop target picks one.
What happens is written to stdout, one line at a time, for a driver to wait on:

    ready X Y WIDTH HEIGHT   the window is mapped, at these root coordinates
    begin                    the drag has started
    over WINDOW ACTION       the pointer is over the X window WINDOW (0: none
                             that takes drops), whose last answer is ACTION
    data                     the target has fetched the file list
    end dropped|refused ACTION
                             the drag is over; the exit status is 0 only if the
                             target took the drop

The target's answers are read by polling the drag's state, not from signals:
GTK emits none for a status that only changes the target's answer.
"""

import sys
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

URI_LIST = "text/uri-list"
SIZE = (160, 120)


def say(*words):
    print(*words, flush=True)


def action_name(action):
    for flag, name in ((Gdk.DragAction.COPY, "copy"), (Gdk.DragAction.MOVE, "move"),
                       (Gdk.DragAction.LINK, "link"), (Gdk.DragAction.ASK, "ask")):
        if action & flag:
            return name
    return "none"


class DragSource:
    def __init__(self, uris):
        self.uris = uris
        self.dropped = False
        self.last_state = None
        self.window = Gtk.Window(title="zeved drag source")
        self.window.set_decorated(False)
        self.window.set_default_size(*SIZE)
        self.window.move(0, 0)
        area = Gtk.EventBox()
        area.add(Gtk.Label(label=f"{len(uris)} file(s)"))
        self.window.add(area)
        area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                             [Gtk.TargetEntry.new(URI_LIST, 0, 0)],
                             Gdk.DragAction.COPY | Gdk.DragAction.MOVE | Gdk.DragAction.LINK)
        area.connect("drag-begin", self.on_begin)
        area.connect("drag-data-get", self.on_data_get)
        area.connect("drag-failed", self.on_failed)
        area.connect("drag-end", self.on_end)
        # A drag that moves the files would have the source delete them: this
        # one keeps them, and the driver judges the action from the "end" line.
        area.connect("drag-data-delete", lambda *_: None)
        self.window.connect("map-event", self.on_mapped)
        self.window.connect("delete-event", Gtk.main_quit)

    def on_mapped(self, window, _event):
        x, y = window.get_window().get_origin()[1:]
        width, height = window.get_size()
        say("ready", x, y, width, height)

    def on_begin(self, _widget, context):
        say("begin")
        GLib.timeout_add(10, self.report_target, context)

    def report_target(self, context):
        dest = context.get_dest_window()
        state = (dest.get_xid() if dest else 0, action_name(context.get_selected_action()))
        if state != self.last_state:
            self.last_state = state
            say("over", *state)
        return not self.dropped

    def on_data_get(self, _widget, _context, selection, _info, _time):
        selection.set_uris(self.uris)
        say("data")

    def on_failed(self, _widget, _context, _result):
        # No snap-back animation: the drag is over as soon as it failed.
        return True

    def on_end(self, _widget, context):
        self.dropped = Gdk.drag_drop_succeeded(context)
        say("end", "dropped" if self.dropped else "refused",
            action_name(context.get_selected_action()))
        GLib.idle_add(Gtk.main_quit)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    source = DragSource([Path(name).resolve().as_uri() for name in sys.argv[1:]])
    source.window.show_all()
    Gtk.main()
    sys.exit(0 if source.dropped else 1)


if __name__ == "__main__":
    main()
