"""What the stand-ins for system services share: one object under a well-known name on a bus
of the test's own. serve() prints "ready" and its process id once the name is owned, then
answers each call with on_call until the process is killed."""

import os

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402,F401 (GLib for the stand-ins)


def serve(address, name, path, xml, on_call):
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    bus = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    bus.register_object(path, node.interfaces[0], on_call, None, None)
    loop = GLib.MainLoop()

    def on_owned(*_):
        print(f"ready {os.getpid()}", flush=True)

    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_owned,
                                   lambda *_: loop.quit())
    loop.run()
