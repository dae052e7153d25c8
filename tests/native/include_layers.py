#!/usr/bin/env python3
"""Fails when a native source includes a header of a higher layer.

Usage: include_layers.py SRC_DIR

Each module of src/ belongs to one layer; a file may include headers of its own layer or of
lower ones. Includes that name no file under SRC_DIR (system, library and generated headers)
are not judged. A file or header of a module missing from the table fails too, so a new module
is placed on purpose.
"""

import pathlib
import re
import sys

# Lowest first. Modules are path prefixes under src/; the longest matching prefix wins.
LAYERS = [
    ["common/"],
    # The packaged configuration: plain values the shell is built from.
    ["packaged/"],
    ["platform/"],
    ["crash_reports/"],
    ["runtime/"],
    # The desktop shell's backend: every GLib callback of it is a failure boundary.
    ["platform/gtk/"],
    ["storage/", "installation_lock.", "account_storage/", "transactions/"],
    ["bluetooth/"],
    ["bridge/"],
    ["window_preferences.", "play_updates.", "system_locale.", "google_auth."],
    ["command_table.", "lib.", "main.", "tools/"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(relative):
    best = None
    for rank, modules in enumerate(LAYERS):
        for module in modules:
            if relative.startswith(module) and (best is None or len(module) > len(best[1])):
                best = (rank, module)
    return best


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1])
    problems = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".cc", ".hh"))
    for path in files:
        relative = path.relative_to(src).as_posix()
        own = layer_of(relative)
        if own is None:
            problems.append(f"{relative}: its module has no layer")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (src / included).is_file():
                continue
            target = layer_of(included)
            if target is None:
                problems.append(f"{relative}: includes {included}, whose module has no layer")
            elif target[0] > own[0]:
                problems.append(f"{relative}: includes {included} of the higher layer {target[1]}")
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} include(s) against the layers")
        return 1
    print(f"{len(files)} files, every include runs downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
