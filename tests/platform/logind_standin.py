"""A stand-in for systemd-logind on a bus of the test's own: owns org.freedesktop.login1 and
answers Manager.Inhibit as ANSWER says: "grant" (a descriptor whose end it watches, as logind
does), "refuse" (permission denied) or "silent" (no answer at all). Prints "ready" and its
process id once the name is owned, then a line for each call ("call" and its four arguments),
and "released" when a granted descriptor is closed. Runs until killed.
Usage: logind_standin.py BUS_ADDRESS ANSWER"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from bus_standin import Gio, GLib, serve  # noqa: E402

NODE = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
  </interface>
</node>"""

address, answer = sys.argv[1:3]
unanswered = []  # kept, so a silent call is never answered


def say(line):
    print(line, flush=True)


def on_released(fd, _condition):
    say("released")
    os.close(fd)
    return GLib.SOURCE_REMOVE


def on_call(connection, sender, path, interface, method, params, invocation):
    say(" ".join(("call",) + params.unpack()))
    if answer == "silent":
        unanswered.append(invocation)
        return
    if answer != "grant":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                     "Permission denied")
        return
    read_end, write_end = os.pipe()
    fds = Gio.UnixFDList.new_from_array([write_end])  # the list owns the write end
    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.HUP, on_released)
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


serve(address, "org.freedesktop.login1", "/org/freedesktop/login1", NODE, on_call)
