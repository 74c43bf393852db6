#!/usr/bin/env python3
"""Fails on an #include that points up the layer order.

usage: include_layers.py SOURCE_DIR

The layer order is the folder list of cmake/layers.txt, read as
cmake/KorvoSubsystem.cmake reads it: a file of a folder may include headers of
its own folder and of folders listed above it, never of one listed below.
Each file belongs to the longest listed folder that holds it (services/s3/
before services/). Prints every offending line and exits 1, or says how many
files it read.
"""
import os
import re
import sys

LAYERS_FILE = "cmake/layers.txt"
FOLDER = re.compile(r"^[a-z0-9_]+(/[a-z0-9_]+)*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(source_dir):
    """The folders of cmake/layers.txt in order: one a line, "#" starts a comment line."""
    layers = []
    with open(os.path.join(source_dir, LAYERS_FILE), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if not FOLDER.match(line):
                sys.exit("%s: '%s' is not a folder (like core/platform)" % (LAYERS_FILE, line))
            if line in layers:
                sys.exit("%s: %s is listed twice" % (LAYERS_FILE, line))
            layers.append(line)
    if not layers:
        sys.exit("%s: no folders" % LAYERS_FILE)
    return layers


def layer_of(path, layers):
    """The index of the longest layer folder holding |path|, or None."""
    best = None
    for index, folder in enumerate(layers):
        if path.startswith(folder + "/") and (best is None or
                                              len(folder) > len(layers[best])):
            best = index
    return best


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source_dir = sys.argv[1]
    layers = read_layers(source_dir)
    roots = sorted({folder.split("/")[0] for folder in layers})
    found, files = [], 0
    for root in roots:
        for directory, _, names in os.walk(os.path.join(source_dir, root)):
            for name in sorted(names):
                if not name.endswith((".h", ".cc")):
                    continue
                path = os.path.relpath(os.path.join(directory, name), source_dir)
                own = layer_of(path, layers)
                if own is None:
                    continue
                files += 1
                with open(os.path.join(source_dir, path), encoding="utf-8",
                          errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = layer_of(match.group(1), layers)
                        if target is not None and target > own:
                            found.append("%s:%d: includes %s (%s/), listed below %s/ in "
                                         "cmake/layers.txt" % (path, number, match.group(1),
                                                              layers[target], layers[own]))
    for line in found:
        print(line)
    if found:
        print("%d includes point up the layer order" % len(found))
        sys.exit(1)
    print("%d files of %d layers include only their own layer and those above" %
          (files, len(layers)))


if __name__ == "__main__":
    main()
