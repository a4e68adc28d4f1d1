#!/usr/bin/python3
"""An assistive technology in miniature, for the window's accessibility test.

Usage: atspi_client.py APP_NAME MESSAGE

Talks to the accessibility bus of the session in DBUS_SESSION_BUS_ADDRESS
through libatspi: finds the application, walks to the message composer and the
send button by role and name, types MESSAGE through the editable text
interface, presses the button through its action interface, reads the new
message back from the message list, hears it announced by the list (a polite
live region), and follows the keyboard focus when Tab is pressed in the window
(xdotool, on DISPLAY). Prints one line per step; exits 0 when every step held,
1 with the reason otherwise, 77 when libatspi is missing.
"""
import subprocess
import sys
import time

# The test reads standard output only: tracebacks and warnings go there too.
sys.stderr = sys.stdout

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as error:
    print(f"skip: no libatspi for python: {error}")
    sys.exit(77)

APP_NAME, MESSAGE = sys.argv[1], sys.argv[2]
events = []


def fail(reason):
    print(f"FAIL: {reason}", flush=True)
    sys.exit(1)


def step(text):
    print(text, flush=True)


def pump(seconds=0.0):
    """Dispatches the events that arrived, for `seconds` at least."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def wait_for(what, probe, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            found = probe()
        except GLib.GError:
            found = None
        if found:
            return found
        pump(0.1)
    fail(f"timed out waiting for {what}")


def find_app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == APP_NAME:
            return app
    return None


def walk(node, depth=0):
    yield node
    if depth > 20:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find(root, role, name=None, test=None):
    for node in walk(root):
        if node.get_role() != role:
            continue
        if name is not None and node.get_name() != name:
            continue
        if test is not None and not test(node):
            continue
        return node
    return None


def focused(root):
    for node in walk(root):
        if node.get_state_set().contains(Atspi.StateType.FOCUSED):
            return node
    return None


def on_event(event):
    try:
        source = event.source.get_name() if event.source is not None else ""
    except GLib.GError:
        source = ""
    value = event.any_data if isinstance(event.any_data, str) else ""
    events.append((event.type, event.detail1, source, value))


def main():
    listener = Atspi.EventListener.new(on_event)
    listener.register("object:state-changed:focused")
    listener.register("object:announcement")
    listener.register("object:children-changed")

    app = wait_for(f"the application {APP_NAME!r} on the accessibility bus", find_app, 60)
    step(f"application: {app.get_name()} ({app.get_role_name()})")
    frame = app.get_child_at_index(0)
    if frame is None or frame.get_role() != Atspi.Role.FRAME:
        fail("the application has no frame")
    step(f"frame: {frame.get_name()}")

    composer = wait_for("the message composer", lambda: find(frame, Atspi.Role.TEXT, "Message composer"))
    send = wait_for("the send button", lambda: find(frame, Atspi.Role.PUSH_BUTTON, "Send message"))
    states = composer.get_state_set()
    if not states.contains(Atspi.StateType.EDITABLE) or not states.contains(Atspi.StateType.MULTI_LINE):
        fail("the composer is not an editable multi-line field")
    extents = send.get_extents(Atspi.CoordType.WINDOW)
    if extents.width <= 0 or extents.height <= 0:
        fail(f"the send button has no place on screen: {extents.x},{extents.y} {extents.width}x{extents.height}")
    step(f"composer and send button found; send at {extents.x},{extents.y} {extents.width}x{extents.height}")

    messages = find(frame, Atspi.Role.LIST, "Messages")
    if messages is None:
        fail("no message list")
    attributes = messages.get_attributes() or {}
    if attributes.get("container-live") != "polite":
        fail(f"the message list is not a polite live region: {attributes}")
    step("message list is a polite live region")

    Atspi.EditableText.insert_text(composer, 0, MESSAGE, len(MESSAGE.encode()))
    step("typed into the composer")
    pump(0.5)
    names = [Atspi.Action.get_action_name(send, i) for i in range(Atspi.Action.get_n_actions(send))]
    if "click" not in names:
        fail(f"the send button offers no click: {names}")
    Atspi.Action.do_action(send, names.index("click"))
    step("pressed send through the action interface")

    def sent():
        for node in walk(messages):
            if node.get_role() != Atspi.Role.LIST_ITEM:
                continue
            text = Atspi.Text.get_text(node, 0, -1)
            if text.endswith(MESSAGE):
                return text
        return None

    text = wait_for("the sent message in the message list", sent)
    step(f"message read: {text}")
    wait_for("the new message's announcement",
             lambda: any(t == "object:announcement" and MESSAGE in v for (t, _, _, v) in events), 20)
    step("new message announced politely")

    # The keyboard: the composer takes the focus; Tab moves it on.
    if not Atspi.Component.grab_focus(composer):
        fail("the composer does not take the focus")
    before = wait_for("the composer to have the focus",
                      lambda: (lambda f: f if f and f.get_name() == "Message composer" else None)(focused(frame)))
    step(f"focus on: {before.get_name()}")
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", APP_NAME + "$"],
                            capture_output=True, text=True).stdout.split()
    if not window:
        fail("xdotool cannot find the window")
    try:
        subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=False, timeout=10)
    except subprocess.TimeoutExpired:
        pass
    wait_for("the frame to be active", lambda: frame.get_state_set().contains(Atspi.StateType.ACTIVE), 20)
    events.clear()

    def moved():
        try:
            now = focused(frame)
            return now if now is not None and now.get_name() != before.get_name() else None
        except GLib.GError:  # a control went away during the walk
            return None

    # A key press can get lost while the X server hands the focus over: the
    # person presses Tab again.
    after = None
    for _ in range(3):
        subprocess.run(["xdotool", "key", "Tab"], check=True, timeout=10)
        end = time.monotonic() + 10
        while after is None and time.monotonic() < end:
            after = moved()
            pump(0.1)
        if after is not None:
            break
    if after is None:
        fail("the focus did not move when Tab was pressed")
    wait_for("the focus event", lambda: any(
        t == "object:state-changed:focused" and d == 1 and s == after.get_name() for (t, d, s, _) in events), 20)
    step(f"focus moved to: {after.get_name()}")
    listener.deregister("object:state-changed:focused")
    print("ok", flush=True)


main()
