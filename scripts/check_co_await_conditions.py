#!/usr/bin/env python3
"""Finds co_await in the condition of an if, while or switch.

g++ 12 miscompiles a co_await whose operand is a temporary when it sits in
such a condition: once the await suspends, the resumed coroutine runs on a
corrupted frame (a crash at any optimisation level, or worse, silently wrong
state). Await first, then test: `if (const auto r = co_await f(); !r)` or a
named result. A declaration condition (`if (auto r = co_await f())`) and the
init-statement are compiled correctly and are allowed.

Usage: check_co_await_conditions.py <source root> [<dir> ...]; prints each
offending line and exits 1 if there is one.
"""
import os
import re
import sys

KEYWORD = re.compile(r'\b(if|while|switch)\s*(constexpr\s*)?\(')
SUFFIXES = ('.cpp', '.h', '.cc', '.hpp')


def strip(text):
    """Blanks out comments and string/char literals, keeping offsets."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out[i:j] = ' ' * (j - i)
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out[i:j] = [ch if ch == '\n' else ' ' for ch in text[i:j]]
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
            out[i:j] = [ch if ch == '\n' else ' ' for ch in text[i:j]]
            i = j
        elif c in '"\'':
            if c == "'" and 0 < i < n - 1 and text[i - 1].isalnum() and text[i + 1].isdigit() \
                    and re.search(r'\b\d[\w\']*$', text[max(0, i - 40):i]):
                i += 1  # digit separator such as 18'000
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out[i + 1:j - 1] = ' ' * max(0, j - i - 2)
            i = j
        else:
            i += 1
    return ''.join(out)


def condition_part(inner):
    """The part of an if/switch head that is a plain condition expression:
    None when it is a declaration (`auto r = co_await ...`), else the text
    after any init-statement."""
    depth = 0
    last_semicolon = -1
    for k, ch in enumerate(inner):
        if ch in '([{':
            depth += 1
        elif ch in ')]}':
            depth -= 1
        elif ch == ';' and depth == 0:
            last_semicolon = k
    cond = inner[last_semicolon + 1:]
    # A declaration condition: a type and a name, then a single '='.
    if re.match(r'\s*(const\s+)?[A-Za-z_][\w:<>,\s\*&]*\s+[A-Za-z_]\w*\s*=[^=]', cond):
        return None
    return cond


def offending(text):
    clean = strip(text)
    for m in KEYWORD.finditer(clean):
        start = m.end()
        depth, k = 1, start
        while k < len(clean) and depth:
            if clean[k] == '(':
                depth += 1
            elif clean[k] == ')':
                depth -= 1
            k += 1
        cond = condition_part(clean[start:k - 1])
        if cond is not None and re.search(r'\bco_await\b', cond):
            yield clean.count('\n', 0, m.start()) + 1


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else '.'
    dirs = sys.argv[2:] or ['app', 'platform', 'runner', 'core', 'testbed', 'tests', 'bench']
    found = 0
    for d in dirs:
        for base, _, files in os.walk(os.path.join(root, d)):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                lines = text.split('\n')
                for line in offending(text):
                    found += 1
                    print(f'{os.path.relpath(path, root)}:{line}: co_await in a condition: '
                          f'{lines[line - 1].strip()}')
    if found:
        print(f'{found} co_await in if/while/switch conditions; await into a named '
              'result first (g++ 12 corrupts the frame otherwise)')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
