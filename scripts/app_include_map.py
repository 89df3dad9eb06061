#!/usr/bin/env python3
"""Lists the includes between app/ folders by folder pair and names every one
that runs upward against the order below, and every include that crosses
between the window's side (app/) and the service's (service/). Exits 1 when
any does.

    scripts/app_include_map.py [--all] [repository root]

--all also lists the downward and same-folder pairs."""
import os
import re
import sys

ORDER = ["program", "pages", "main", "features", "widgets", "services", "models", "utils",
         "localization"]
RANK = {name: i for i, name in enumerate(ORDER)}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](app/([A-Za-z0-9_]+)/[^">]+)[">]')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# Each side includes nothing of the other: what both need lies below them.
SIDES = [("app", "service"), ("service", "app")]
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/[^">]*[">]')


def folder_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 else None


def scan(root):
    pairs = {}
    upward = []
    app = os.path.join(root, "app")
    for dirpath, _, files in os.walk(app):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            src = folder_of(rel)
            if src not in RANK:
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or m.group(2) not in RANK:
                        continue
                    dst = m.group(2)
                    pairs[(src, dst)] = pairs.get((src, dst), 0) + 1
                    if RANK[dst] < RANK[src]:
                        upward.append((src, dst, rel, lineno, m.group(1)))
    return pairs, upward


def crossings(root):
    found = []
    for side, other in SIDES:
        for dirpath, _, files in os.walk(os.path.join(root, side)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = ANY_INCLUDE.match(line)
                        if m and m.group(1) == other:
                            found.append((rel, lineno, line.strip()))
    return found


def main(argv):
    show_all = "--all" in argv
    args = [a for a in argv if not a.startswith("--")]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..")
    pairs, upward = scan(os.path.abspath(root))
    print("order: " + " -> ".join(ORDER))
    for (src, dst), count in sorted(pairs.items(),
                                    key=lambda p: (RANK[p[0][0]], RANK[p[0][1]])):
        up = RANK[dst] < RANK[src]
        if up or show_all:
            print(f"{'UP  ' if up else '    '}{src} -> {dst}: {count}")
    for src, dst, rel, lineno, target in sorted(upward):
        print(f"  {rel}:{lineno}: {target}")
    print(f"upward includes: {len(upward)}")
    crossed = crossings(os.path.abspath(root))
    for rel, lineno, line in crossed:
        print(f"  {rel}:{lineno}: {line}")
    print(f"includes across the sides: {len(crossed)}")
    return 1 if upward or crossed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
