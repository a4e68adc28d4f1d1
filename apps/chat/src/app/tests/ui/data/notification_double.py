#!/usr/bin/python3
# A notification server of the test's own on a private session bus: each
# Notify call is appended to LOG as one JSON line; SIGUSR1 activates the
# latest notification, as a click on it would. Creates READY once it owns
# the service's name.
import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

LOG, READY = sys.argv[1], sys.argv[2]
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

state = {"connection": None, "last": 0}


def on_call(connection, _sender, _path, _interface, method, parameters, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body", "body-markup"],)))
        return
    app, _replaces, icon, summary, body, actions, hints, _timeout = parameters.unpack()
    state["last"] += 1
    with open(LOG, "a") as log:
        log.write(json.dumps({"id": state["last"], "app": app, "icon": icon, "summary": summary, "body": body,
                              "actions": actions, "desktop-entry": hints.get("desktop-entry", "")}) + "\n")
    invocation.return_value(GLib.Variant("(u)", (state["last"],)))


def activate_latest():
    connection = state["connection"]
    if connection and state["last"]:
        connection.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (state["last"], "default")))
        connection.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (state["last"], 2)))
    return True


def on_bus(connection, _name):
    state["connection"] = connection
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, info.interfaces[0], on_call, None, None)


def on_name(_connection, _name):
    open(READY, "w").close()


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, activate_latest)
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *_: sys.exit(1))
GLib.MainLoop().run()
