#!/usr/bin/python3
# A stand-in for the desktop portal on a private session bus, speaking the
# portal's request protocol: SaveFile answers with a file in CHOSEN_DIR (or
# a cancellation for names that start with "cancel"), OpenFile writes the
# path behind the descriptor it was given to OPENED_LOG, OpenURI the address. Creates READY once
# it owns the portal's name.
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

CHOSEN_DIR, OPENED_LOG, READY = sys.argv[1], sys.argv[2], sys.argv[3]

XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="SaveFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="h" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="OpenURI">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>
"""


def request_path(sender, options):
    token = options.get("handle_token", "t")
    return "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)


def respond(connection, sender, path, code, results):
    def emit():
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (code, results)))
        return False
    # The answer comes after the reply, as a person's choice would.
    GLib.timeout_add(50, emit)


def on_call(connection, sender, _path, _interface, method, parameters, invocation):
    if method == "SaveFile":
        _parent, _title, options = parameters.unpack()
        path = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (path,)))
        name = options.get("current_name", "file")
        if name.startswith("cancel"):
            respond(connection, sender, path, 1, {})
        else:
            uri = GLib.filename_to_uri(os.path.join(CHOSEN_DIR, "chosen-" + name), None)
            respond(connection, sender, path, 0, {"uris": GLib.Variant("as", [uri])})
    elif method == "OpenFile":
        _parent, handle, options = parameters.unpack()
        path = request_path(sender, options)
        fds = invocation.get_message().get_unix_fd_list()
        fd = fds.get(handle)
        target = os.readlink("/proc/self/fd/%d" % fd)
        os.close(fd)
        with open(OPENED_LOG, "a") as log:
            log.write(target + "\n")
        invocation.return_value(GLib.Variant("(o)", (path,)))
        respond(connection, sender, path, 0, {})
    elif method == "OpenURI":
        _parent, uri, options = parameters.unpack()
        path = request_path(sender, options)
        with open(OPENED_LOG, "a") as log:
            log.write(uri + "\n")
        invocation.return_value(GLib.Variant("(o)", (path,)))
        respond(connection, sender, path, 0, {})


def on_bus(connection, _name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in info.interfaces:
        connection.register_object("/org/freedesktop/portal/desktop", interface, on_call, None, None)


def on_name(_connection, _name):
    open(READY, "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: sys.exit(1))
GLib.MainLoop().run()
