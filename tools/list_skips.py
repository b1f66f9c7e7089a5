#!/usr/bin/env python3
"""Prints every test case a CTest run skipped, with the reason the test gave, so that no skip
goes unseen. Reads the run's log (BUILD/Testing/Temporary/LastTest.log) of each build tree
named on the command line; a tree without a log is passed over."""
import os
import re
import sys

RUN = re.compile(r"^\[ RUN      \] (\S+)")
SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(")
TEST = re.compile(r"^\d+/\d+ Test: (\S+)")


def skips(log):
    found = []
    ctest_name, case, lines = None, None, []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\r\n")
            m = TEST.match(line)
            if m:
                ctest_name, case, lines = m.group(1), None, []
                continue
            m = RUN.match(line)
            if m:
                case, lines = m.group(1), []
                continue
            m = SKIPPED.match(line)
            if m and m.group(1) == case:
                # The first line is "file:line: Skipped"; the reason follows.
                reason = " ".join(l.strip() for l in lines[1:] if l.strip()) or "(no reason given)"
                found.append((ctest_name, case, reason))
                case = None
                continue
            if case:
                lines.append(line)
    return found


def main():
    for build in sys.argv[1:]:
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        if not os.path.exists(log):
            continue
        found = skips(log)
        print(f"{build}: {len(found)} test case(s) skipped")
        for ctest_name, case, reason in found:
            print(f"  skipped {ctest_name} {case}: {reason}")


if __name__ == "__main__":
    main()
