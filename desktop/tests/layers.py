#!/usr/bin/env python3
"""Keeps desktop/ in layers: reads every #include "desktop/..." of the service and fails when a
folder includes one of a higher layer, when folders include each other (directly or round a
longer loop), or when the application's CMake lists compile a service file by path.

Usage: layers.py <source root>
"""
import os
import re
import sys

# Lower numbers lie lower. A folder may include its own layer or lower ones, never in a loop.
GROUND = {"storage": 0, "text": 0, "process": 1}
LAYERS = {**GROUND, "http": 2, "sessions": 3}
SUBSYSTEMS = 4
TOP = 5  # desktop/*.cpp and *.h: App, the route table, start-up
# The service's shared state: the handlers of sessions/ and the subsystems read it.
SHARED_STATE = "app.h"
SHARED_STATE_FROM = LAYERS["sessions"]
# desktop/tests/support: the harness that starts the real service, for every folder's tests.
HARNESS = "tests/support"

INCLUDE = re.compile(r'^\s*#\s*include\s+"desktop/([^"]+)"', re.M)


def folder_of(relative):
    """The folder a path under desktop/ belongs to: None for the top, "harness" for the shared
    test harness, else the first path segment (a folder's tests belong to the folder)."""
    if relative.startswith(HARNESS + "/"):
        return "harness"
    parts = relative.split("/")
    if len(parts) == 1 or parts[0] == "tests":
        return None
    return parts[0]


def layer(folder):
    if folder is None:
        return TOP
    return LAYERS.get(folder, SUBSYSTEMS)


def main(root):
    desktop = os.path.join(root, "desktop")
    faults = []
    edges = {}
    for directory, _, names in os.walk(desktop):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, desktop)
            source = folder_of(relative)
            with open(path, encoding="utf-8", errors="replace") as file:
                included = INCLUDE.findall(file.read())
            for target_path in included:
                target = folder_of(target_path)
                if target == "harness" or target == source:
                    continue
                if source == "harness":
                    faults.append(f"desktop/{relative}: the shared test harness includes "
                                  f"desktop/{target_path}")
                    continue
                if target is None:
                    allowed = target_path == SHARED_STATE and layer(source) >= SHARED_STATE_FROM
                    if source is not None and not allowed:
                        faults.append(f"desktop/{relative}: includes desktop/{target_path} "
                                      f"of the top")
                    continue
                if source is None:
                    continue
                if layer(target) > layer(source):
                    faults.append(f"desktop/{relative}: {source}/ includes desktop/{target_path} "
                                  f"of a higher layer")
                edges.setdefault(source, {}).setdefault(target, f"desktop/{relative}")

    # Loops among folders: a depth-first walk that meets a folder still on its path.
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for target in sorted(edges.get(folder, {})):
            if state.get(target) == "open":
                loop = path[path.index(target):] + [target]
                faults.append("folders include each other: " + " -> ".join(
                    f"{a}/ ({edges[a][b]})" for a, b in zip(loop, loop[1:])))
            elif target not in state:
                visit(target, path + [target])
        state[folder] = "done"

    for folder in sorted(edges):
        if folder not in state:
            visit(folder, [folder])

    for directory, _, names in os.walk(os.path.join(root, "app")):
        if "CMakeLists.txt" in names:
            path = os.path.join(directory, "CMakeLists.txt")
            with open(path, encoding="utf-8") as file:
                for number, line in enumerate(file, 1):
                    if re.search(r"desktop/\S*\.cpp", line):
                        faults.append(f"{os.path.relpath(path, root)}:{number}: compiles a "
                                      f"service file by path; link the service's library")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
