#!/usr/bin/python3
"""Every #include "..." of the library and the program runs down the floors.

A file may include its own floor and the floors below it, never one above.
Where a lower floor must call a higher one, it declares the routine and the
higher floor defines it.

Usage: include_floors.py SOURCE_ROOT     check the tree
       include_floors.py --self-test     check the checker on small trees
"""
import os
import re
import sys

from tree_cases import failed_case

# Lowest first; the folder of each floor is its name.
FLOORS = ["platform", "foundation", "bitmap", "params", "layers", "formats", "io", "ui", "app"]
SOURCE_SUFFIXES = (".h", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def floor_of(relative_path):
    top = relative_path.split("/", 1)[0]
    return top if top in FLOORS else None


def violations(root):
    found = []
    for floor in FLOORS:
        for folder, _, names in os.walk(os.path.join(root, floor)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                source = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        # Paths are written from the root; a bare name is
                        # a neighbour of the including file.
                        if not os.path.exists(os.path.join(root, target)):
                            target = os.path.relpath(os.path.join(os.path.dirname(path), target), root)
                        target_floor = floor_of(target)
                        if target_floor and FLOORS.index(target_floor) > FLOORS.index(floor):
                            found.append(f"{source}:{number}: includes {m.group(1)} ({floor} below {target_floor})")
    return found


def self_test():
    cases = [
        # (files, expected number of violations)
        ({"bitmap/a.h": '#include "io/b.h"\n', "io/b.h": ""}, 1),
        ({"io/b.h": '#include "bitmap/a.h"\n#include "platform/rtl/c.h"\n', "bitmap/a.h": "",
          "platform/rtl/c.h": ""}, 0),
        ({"formats/raster/x.cpp": '#include "x_table.inc"\n  #  include "ui/v.h"\n',
          "formats/raster/x_table.inc": "", "ui/v.h": ""}, 1),
        ({"platform/pdf/m/mod.cpp": '#include "foundation/defs.h"\n', "foundation/defs.h": ""}, 1),
        ({"app/main.cpp": '#include "ui/view.h"\n#include <QApplication>\n', "ui/view.h": ""}, 0),
    ]
    failed = failed_case(cases, violations)
    if failed:
        files, got, expected = failed
        print(f"self-test: {sorted(files)} gave {got}, expected {expected}")
        return 1
    print("self-test: the checker finds includes that run up the floors")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = violations(sys.argv[1])
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} includes run up the floors ({' < '.join(FLOORS)})")
        return 1
    print(f"every include runs down the floors ({' < '.join(FLOORS)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
