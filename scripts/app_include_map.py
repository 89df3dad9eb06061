#!/usr/bin/env python3
"""Lists the includes between app/ folders by folder pair and names every one
that runs upward against the order below. Exits 1 when any does.

    scripts/app_include_map.py [--all] [repository root]

--all also lists the downward and same-folder pairs."""
import os
import re
import sys

ORDER = ["pages", "main", "features", "widgets", "services", "models", "utils",
         "localization"]
RANK = {name: i for i, name in enumerate(ORDER)}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](app/([A-Za-z0-9_]+)/[^">]+)[">]')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")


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
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
