#!/usr/bin/python3
"""No switch over a file type outside the format table.

What a format does on each road is its row of io/format_table.cpp; io/,
ui/, app/ and params/ look the row up (or keep a small table keyed by the
type) instead of switching over the type. A switch is reported when one of
its own case labels names a file-type constant (ift...), or when it switches
over an expression named like a file type (FileType, FileFormat,
ImageFormat, FileType(), type) with numeric case labels. The table's header is
private to io/: an include of it from another floor is reported too.

Usage: file_type_switches.py SOURCE_ROOT     check the tree
       file_type_switches.py --self-test     check the checker on small trees
"""
import os
import re
import sys

from tree_cases import failed_case

CHECKED = ["io", "ui", "app", "params"]
TABLE_FILES = {"io/format_table.h", "io/format_table.cpp"}
SOURCE_SUFFIXES = (".h", ".cpp", ".inc")
SWITCH = re.compile(r"\bswitch\s*\(")
CASE = re.compile(r"\bcase\s+(.+?)\s*(?<!:):(?!:)")
FILE_TYPE_CONSTANT = re.compile(r"^(?:bl::)?ift[A-Z]\w*$")
FILE_TYPE_EXPRESSION = re.compile(r"(?i)(?:\bf?file_?type\b|\bfileformat\b|\bimageformat\b|filetype\(\)|(?-i:^type$))")
TABLE_INCLUDE = re.compile(r'^\s*#\s*include\s*"io/format_table\.h"', re.M)


def strip_comments_and_strings(text):
    """Comments and literals become blanks; line breaks stay for numbering."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, open_at, opening, closing):
    """Index just past the bracket that closes the one at open_at."""
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def switches(text):
    """(offset, expression, own case labels) of every switch in text."""
    found = []
    for m in SWITCH.finditer(text):
        paren = m.end() - 1
        end_paren = matching(text, paren, "(", ")")
        expression = text[paren + 1:end_paren - 1].strip()
        brace = text.find("{", end_paren)
        if brace < 0:
            continue
        end = matching(text, brace, "{", "}")
        body = text[brace + 1:end - 1]
        # Labels of switches nested in this one are theirs, not its own.
        own = []
        i = 0
        for inner in SWITCH.finditer(body):
            if inner.start() < i:
                continue
            own.append(body[i:inner.start()])
            inner_brace = body.find("{", matching(body, inner.end() - 1, "(", ")"))
            i = len(body) if inner_brace < 0 else matching(body, inner_brace, "{", "}")
        own.append(body[i:])
        labels = [label.strip() for part in own for label in CASE.findall(part)]
        found.append((m.start(), expression, labels))
    return found


def violations(root):
    found = []
    for floor in CHECKED:
        for folder, _, names in os.walk(os.path.join(root, floor)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                source = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    raw = f.read()
                text = strip_comments_and_strings(raw)
                if floor != "io":
                    for m in TABLE_INCLUDE.finditer(raw):
                        line = text.count("\n", 0, m.start()) + 1
                        found.append(f"{source}:{line}: includes io/format_table.h, which is private to io/")
                if source in TABLE_FILES:
                    continue
                for offset, expression, labels in switches(text):
                    named = [label for label in labels if FILE_TYPE_CONSTANT.match(label)]
                    numbers = [label for label in labels if label.isdigit()]
                    if named or (numbers and FILE_TYPE_EXPRESSION.search(expression)):
                        line = text.count("\n", 0, offset) + 1
                        found.append(f"{source}:{line}: switch ({expression}) over a file type "
                                     f"(case {', '.join((named or numbers)[:4])}...)")
    return found


def self_test():
    cases = [
        # (files, expected number of reports)
        ({"io/a.cpp": "int f(int FileType) {\n switch (FileType) {\n case 1: return 2;\n"
                      " case 3: return 4;\n }\n}\n"}, 1),
        ({"ui/b.cpp": "void f() { switch (p.FileType()) { case bl::iftTIFF: break; default: break; } }\n"}, 1),
        ({"params/c.cpp": "void f() { switch (fFileType) { case iftGIF: case iftPNG: break; } }\n"}, 1),
        # A switch over something else, even with numbers and nested in a
        # switch over the type's words, is no switch over a file type.
        ({"app/d.cpp": "void f() { switch (Mode) { case 1: case 2: break; } }\n"
                       "void g() { switch (p.TIFF_Compression()) { case ioTIFF_LZW: break; } }\n"
                       "void h(int Type) { switch (Type) { case 3: case 4: break; } }\n"}, 0),
        ({"io/k.cpp": "void f(int type) { switch (type) { case 1: case 2: break; } }\n"}, 1),
        ({"io/e.cpp": "void f() { switch (FileType) { case 1: { switch (Mode) { case 2: break; } } } }\n"}, 1),
        ({"io/e.cpp": "void f() { switch (Mode) { case 0: switch (FileType) { case iftTIFF: break; } break; } }\n"}, 1),
        # Comments and strings hold no code.
        ({"io/f.cpp": '// switch (FileType) { case 1: }\nconst char* s = "switch (FileType) { case 1: }";\n'
                      "/* switch (FileType) {\n case iftTIFF: } */\n"}, 0),
        # The table itself, and floors the rule does not cover.
        ({"io/format_table.cpp": "void f() { switch (Type) { case iftTIFF: break; } }\n",
          "formats/raster/g.cpp": "void f() { switch (FileType) { case 1: case 2: break; } }\n"}, 0),
        ({"ui/h.cpp": '#include "io/format_table.h"\n', "io/i.cpp": '#include "io/format_table.h"\n'}, 1),
        ({"app/j.cpp": "void f() { switch (k) { case bl::ift_none: case std::size_t{1}: break; } }\n"}, 0),
    ]
    failed = failed_case(cases, violations)
    if failed:
        files, got, expected = failed
        print(f"self-test: {sorted(files)} gave {got}, expected {expected}")
        return 1
    print("self-test: the checker finds switches over a file type")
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
        print(f"{len(found)} switches over a file type outside io/format_table.cpp: give the format's row the fact")
        return 1
    print(f"no switch over a file type in {', '.join(CHECKED)} outside the format table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
