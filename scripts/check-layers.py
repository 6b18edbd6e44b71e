#!/usr/bin/env python3
"""Checks the floors of the source tree: no file includes a header of a higher
floor, the areas (folders) of the libraries include each other without a
cycle, no development tool (the key tool, the development gateway, the test
origin and their helpers) includes the client, and no conditional on the
system or the C library stands outside platform/. Exits non-zero and names
every offending include, cycle or conditional.

Tests (*_test.cpp, and an area's test-only headers test_*.h and *_test_*.h)
sit on their area's floor and may also use the test helpers
(tests/support), which themselves stand on the ground and the platform layer
only. Programs and harnesses outside the table (tests/e2e, bench, fuzz) may
include anything."""
import os
import re
import sys

# Floors, bottom up, and their areas. The CMake targets follow the same table:
# ostrel_ground, ostrel_platform, ostrel_support, the internal libraries, the
# programs.
FLOORS = [
    ("ground", ["ground/errors", "ground/types", "ground/lists", "ground/utils"]),
    ("platform", ["platform"]),
    ("support", ["support/core", "support/logs", "support/files", "support/maps",
                 "support/rands", "support/startup", "support/md5", "support/netio"]),
    ("internal", ["internal/methods", "internal/wire", "internal/proxies",
                  "internal/bootstrap", "internal/keytool", "internal/devtools",
                  "internal/testorigin", "internal/devgateway"]),
    ("cmd", ["cmd"]),
]
# The development tools speak the wire but never take the client's code: a
# gateway built from the client's own parts would hide where they disagree.
DEV_TOOLS = ["internal/keytool", "internal/devtools", "internal/testorigin",
             "internal/devgateway"]
CLIENT = "internal/proxies"
TEST_HELPERS = "tests/support"
TEST_HELPERS_FLOOR = 1  # uses the ground and the platform layer only
# The test client of the gateway's tests speaks the wire (never the client).
WIRE_TEST_HELPERS = ["tests/support/test_client.h", "tests/support/test_client.cpp"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# Any conditional on the system, the compiler's target or the C library.
PLATFORM_CONDITIONAL = re.compile(
    r'^\s*#\s*(?:if|ifdef|ifndef|elif|elifdef|elifndef)\b.*\b(?:_WIN32|_WIN64|WIN32|_WINDOWS|'
    r'__CYGWIN__|__MINGW\w*|_MSC_VER|__linux__|__linux|linux|__unix__|__unix|__APPLE__|'
    r'__MACH__|__FreeBSD__|__NetBSD__|__OpenBSD__|__DragonFly__|__sun|__ANDROID__|'
    r'__GLIBC__|__GNU_LIBRARY__|__UCLIBC__|__BIONIC__|_POSIX_\w*|_XOPEN_\w*|_GNU_SOURCE|'
    r'__USE_\w*|BOOST_(?:WINDOWS|POSIX)_API|BOOST_OS_\w*)\b', re.M)
CONDITIONAL_FREE = ["ground", "support", "internal", "cmd", "tests", "bench", "fuzz"]


def area_of(path):
    """The area holding `path` (the longest matching folder) and its floor."""
    best = None
    for level, (_, areas) in enumerate(FLOORS):
        for area in areas:
            if path.startswith(area + "/") and (best is None or len(area) > len(best[0])):
                best = (area, level)
    return best


def is_test(path):
    """A test, a test-only header of an area (test_*.h, *_test_*.h) or a test helper."""
    name = os.path.basename(path)
    return (path.endswith("_test.cpp") or path.startswith(TEST_HELPERS + "/")
            or re.fullmatch(r"(test_\w*|\w*_test_\w*)\.h", name) is not None)


def main(root):
    problems = []
    edges = {}  # area -> {area: first include that makes the edge}
    roots = [a for _, areas in FLOORS for a in areas] + [TEST_HELPERS]
    for top in sorted(set(r.split("/")[0] for r in roots)):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                if path in WIRE_TEST_HELPERS:
                    own = (TEST_HELPERS, 3)
                elif path.startswith(TEST_HELPERS + "/"):
                    own = (TEST_HELPERS, TEST_HELPERS_FLOOR)
                else:
                    own = area_of(path)
                if own is None:
                    continue
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    line = text.count("\n", 0, m.start()) + 1
                    where = f"{path}:{line}: includes {inc}"
                    if inc.startswith(TEST_HELPERS + "/"):
                        if not is_test(path):
                            problems.append(f"{where}: test helpers outside a test")
                        continue
                    target = area_of(inc)
                    if target is None:
                        continue
                    if (own[0] in DEV_TOOLS or path in WIRE_TEST_HELPERS) and target[0] == CLIENT:
                        problems.append(f"{where}: a development tool includes the client "
                                        f"({CLIENT})")
                    elif target[1] > own[1]:
                        problems.append(f"{where}: floor '{FLOORS[own[1]][0]}' includes "
                                        f"floor '{FLOORS[target[1]][0]}' above it")
                    elif target[0] != own[0] and not is_test(path):
                        edges.setdefault(own[0], {}).setdefault(target[0], where)

    for top in CONDITIONAL_FREE:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".h", ".hpp", ".cpp")):
                    path = os.path.relpath(os.path.join(dirpath, name), root)
                    with open(os.path.join(root, path), encoding="utf-8") as f:
                        text = f.read()
                    for m in PLATFORM_CONDITIONAL.finditer(text):
                        line = text.count("\n", 0, m.start()) + 1
                        problems.append(f"{path}:{line}: platform conditional outside platform/")

    # A cycle between areas: a depth-first search that meets an area on its path.
    state = {}

    def visit(area, stack):
        state[area] = "open"
        stack.append(area)
        for nxt in sorted(edges.get(area, {})):
            if state.get(nxt) == "open":
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("cycle between areas: " + " -> ".join(cycle) + "\n    " +
                                "\n    ".join(edges[a][b] for a, b in zip(cycle, cycle[1:])))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[area] = "done"

    for area in sorted(edges):
        if area not in state:
            visit(area, [])

    for p in problems:
        print("layers: " + p)
    if problems:
        print(f"layers: {len(problems)} problem(s); the floors are in scripts/check-layers.py")
        return 1
    print("layers: no upward include, no cycle between areas, no development tool on the client, "
          "no platform conditional above platform/")
    return 0


if __name__ == "__main__":
    sys.exit(main(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
