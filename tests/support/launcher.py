"""A desktop's launcher for tests: a window that, when a key is pressed in it, starts a desktop entry
with a link the way a desktop does, through GIO with GDK's launch context, which obtains an
activation token for entries with StartupNotify=true.

Usage: launcher.py DESKTOP_FILE URI. Prints "ready" once shown and "launched" after each launch."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402


def main():
    entry, uri = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title="launcher")
    window.set_default_size(400, 300)

    def on_key(_widget, event):
        context = Gdk.Display.get_default().get_app_launch_context()
        context.set_timestamp(event.time)
        Gio.DesktopAppInfo.new_from_filename(entry).launch_uris([uri], context)
        print("launched", flush=True)
        return True

    window.connect("key-press-event", on_key)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    print("ready", flush=True)
    Gtk.main()


if __name__ == "__main__":
    main()
