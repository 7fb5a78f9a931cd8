"""A stand-in for systemd's manager on a bus of the test's own: owns org.freedesktop.systemd1
and answers Manager.StartUnit as the file ANSWER says ("ok", "no-such-unit", "denied",
"no-agent" or "masked"),
appending each call to LOG as one line: unit, mode, and whether interactive authorization was
allowed. Prints "ready" and its process id once the name is owned; runs until killed.
Usage: systemd_standin.py BUS_ADDRESS ANSWER LOG"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from bus_standin import Gio, GLib, serve  # noqa: E402

NODE = """
<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="StartUnit">
      <arg type="s" name="name" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="o" name="job" direction="out"/>
    </method>
  </interface>
</node>"""

address, answer_path, log_path = sys.argv[1:4]


def on_call(connection, sender, path, interface, method, params, invocation):
    unit, mode = params.unpack()
    interactive = bool(invocation.get_message().get_flags()
                       & Gio.DBusMessageFlags.ALLOW_INTERACTIVE_AUTHORIZATION)
    with open(log_path, "a") as log:
        log.write(f"{unit} {mode} {'interactive' if interactive else 'quiet'}\n")
    with open(answer_path) as f:
        answer = f.read().strip()
    if answer == "ok":
        invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/systemd1/job/7",)))
    elif answer == "no-such-unit":
        invocation.return_dbus_error("org.freedesktop.systemd1.NoSuchUnit",
                                     f"Unit {unit} not found.")
    elif answer == "no-agent":
        invocation.return_dbus_error(
            "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
            "Interactive authentication required.")
    elif answer == "masked":
        invocation.return_dbus_error("org.freedesktop.systemd1.UnitMasked",
                                     f"Unit {unit} is masked.")
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                     "Access denied")


serve(address, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", NODE, on_call)
