"""What the program's window shows, read through the accessibility bus, so a window test can check
the page's texts where it cannot run a script in the page.

Usage: accessible_tree.py PID [press NAME]
       accessible_tree.py PID extents
       accessible_tree.py PID terms

Prints the accessible tree of the application whose process is PID as one JSON object per node,
{"role", "name", "description", "text", "states", "children"}. With "press NAME", first performs the first
action of the first node so named that is showing (a press, as a click would), and prints the tree
once that is done. With "extents", reads requests instead, one a line of "ROLE:NAME" separated by
tabs, and answers each with one line, where the first node of each role and name stands:
{"ROLE:NAME": [x, y, width, height] in the window, or null}, scrolled out of sight or not (a
request "press:ROLE:NAME" also presses that node, as a click would, without the pointer). It
never reads what a table holds, and it stays: a new reader of a page with a long table waits a
second or more for its first answer. With "terms", prints where the terms and values of the
description lists stand, in sight or not, as a JSON list of {"role", "text", "box", "ink", "lines"}
in document order: "box" the node's [x, y, width, height] in the window, "ink" the same for its
text, "lines" its text as laid out, one string a line.
The session bus of the program comes from DBUS_SESSION_BUS_ADDRESS. Exits with status 2 when no
such application or node is there (yet).
"""
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

OBJECT = '\ufffc'  # an embedded child within a text


def children(node):
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield child


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def describe(node):
    """The node and what is below it; None for a node that went while it was read (the page
    changes under the reader)."""
    try:
        text = ''
        if 'Text' in node.get_interfaces():
            count = Atspi.Text.get_character_count(node)
            text = Atspi.Text.get_text(node, 0, count).replace(OBJECT, '').strip()
        described = {
            'role': node.get_role_name(),
            'name': node.get_name() or '',
            'description': node.get_description() or '',
            'text': text,
            'states': [Atspi.StateType(state).value_nick for state in node.get_state_set().get_states()],
        }
        below = list(children(node))
    except GLib.Error:
        return None
    described['children'] = [child for child in map(describe, below) if child is not None]
    return described


def first_named(node, name):
    try:
        if node.get_name() == name and showing(node):
            return node
        below = list(children(node))
    except GLib.Error:
        return None
    for child in below:
        found = first_named(child, name)
        if found is not None:
            return found
    return None


def extents(application, wanted):
    """The boxes of the first node of each "role:name" in `wanted`, found in one walk; one asked for
    as "press:role:name" is also pressed (its first action, as a click would)."""
    found = dict.fromkeys(wanted)
    pressed = {target[len('press:'):]: target for target in wanted if target.startswith('press:')}

    def walk(node):
        try:
            key = f'{node.get_role_name()}:{node.get_name() or ""}'
            target = pressed.get(key, key)
            if target in found and found[target] is None:
                box = Atspi.Component.get_extents(node, Atspi.CoordType.WINDOW)
                found[target] = [box.x, box.y, box.width, box.height]
                if target != key:
                    Atspi.Action.do_action(node, 0)
            if node.get_role_name() == 'table':
                return
            below = list(children(node))
        except GLib.Error:
            return
        for child in below:
            if None not in found.values():
                return
            walk(child)

    walk(application)
    return found


def lines(node, count):
    """The text of a node as it is laid out, one string a line."""
    found = []
    offset = 0
    while offset < count:
        line = Atspi.Text.get_string_at_offset(node, offset, Atspi.TextGranularity.LINE)
        if line.end_offset <= offset:
            break
        found.append(line.content.replace(OBJECT, ''))
        offset = line.end_offset
    return found


def terms(application):
    """The description lists' terms and values that are laid out, with their boxes and their texts'."""
    found = []

    def walk(node):
        try:
            role = node.get_role_name()
            if role == 'table':
                return
            if role in ('description term', 'description value'):
                box = Atspi.Component.get_extents(node, Atspi.CoordType.WINDOW)
                if box.width <= 0:
                    return
                count = Atspi.Text.get_character_count(node)
                ink = Atspi.Text.get_range_extents(node, 0, count, Atspi.CoordType.WINDOW)
                found.append({
                    'role': role,
                    'text': Atspi.Text.get_text(node, 0, count).replace(OBJECT, '').strip(),
                    'box': [box.x, box.y, box.width, box.height],
                    'ink': [ink.x, ink.y, ink.width, ink.height],
                    'lines': lines(node, count),
                })
                return
            below = list(children(node))
        except GLib.Error:
            return
        for child in below:
            walk(child)

    walk(application)
    return found


def main(argv):
    pid = int(argv[1])
    desktop = Atspi.get_desktop(0)
    application = next((app for app in children(desktop) if app.get_process_id() == pid), None)
    if application is None:
        print(f'no application of process {pid} on the accessibility bus', file=sys.stderr)
        return 2
    if len(argv) == 3 and argv[2] == 'extents':
        # A page busy writing a long view answers late.
        Atspi.set_timeout(60_000, 60_000)
        context = GLib.MainContext.default()
        for line in sys.stdin:
            # What changed on the page since the last request reaches the reader's cache first.
            while context.iteration(False):
                pass
            print(json.dumps(extents(application, line.rstrip('\n').split('\t')), ensure_ascii=False), flush=True)
        return 0
    if len(argv) == 3 and argv[2] == 'terms':
        json.dump(terms(application), sys.stdout, ensure_ascii=False)
        return 0
    if len(argv) == 4 and argv[2] == 'press':
        target = first_named(application, argv[3])
        if target is None or 'Action' not in target.get_interfaces():
            print(f'nothing named {argv[3]!r} to press', file=sys.stderr)
            return 2
        Atspi.Action.do_action(target, 0)
    json.dump(describe(application), sys.stdout, ensure_ascii=False)
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv))
    except GLib.Error as error:
        # The application went, or is not ready for the bus yet.
        print(error.message, file=sys.stderr)
        sys.exit(2)
