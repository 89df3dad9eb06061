#!/usr/bin/env python3
"""Every Makefile target that runs tests or benchmarks runs them through
TEST_WRAP (CI's loopback-only namespace, a load wrapper), as `make test` does.

Usage: check_test_wrap.py REPO_ROOT
"""
import re
import subprocess
import sys

MARK = "__test_wrap_mark__"
RUNS_TESTS = re.compile(r"(^|\s)(ctest|\S*bench-report\.sh)(\s|$)")


def targets_that_run_tests(makefile):
    targets, current = [], None
    for line in open(makefile, encoding="utf-8"):
        rule = re.match(r"^([A-Za-z0-9_-]+)\s*:(?!=)", line)
        if rule:
            current = rule.group(1)
        elif line.startswith("\t") and current and RUNS_TESTS.search(line):
            if current not in targets:
                targets.append(current)
    return targets


def main():
    root = sys.argv[1]
    targets = targets_that_run_tests(f"{root}/Makefile")
    if not targets:
        print("no Makefile target runs ctest or the benchmarks: the check reads the wrong file")
        return 1
    failures = []
    for target in targets:
        shown = subprocess.run(["make", "-s", "-n", "-C", root, target, f"TEST_WRAP={MARK}"],
                               capture_output=True, text=True, check=True).stdout
        for line in shown.splitlines():
            if not RUNS_TESTS.search(line):
                continue
            wrapped = line.lstrip().startswith(MARK) or f'TEST_WRAP="{MARK}"' in line
            if not wrapped:
                failures.append(f"make {target}: {line.strip()}")
    for failure in failures:
        print(f"runs tests outside TEST_WRAP: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
