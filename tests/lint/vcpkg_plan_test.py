"""The platform expressions and the plan walk of tools/macos/check_vcpkg_plan.py.

The tool itself needs a clone of vcpkg and runs by hand; a wrong answer from
its evaluator or its walk would let a manifest pass that vcpkg refuses on
the Mac, so both are checked here on small fixtures.
"""

import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "macos"))
import check_vcpkg_plan as plan  # noqa: E402


def facts_of(triplet, native=False):
    text = (ROOT / "cmake" / "triplets" / f"{triplet}.cmake").read_text()
    return plan.triplet_facts(plan.read_triplet(text), native)


INTEL = facts_of("x64-osx-1013")
ARM = facts_of("arm64-osx-11")
HOST = plan.triplet_facts(plan.read_triplet(
    "set(VCPKG_TARGET_ARCHITECTURE arm64)\nset(VCPKG_CRT_LINKAGE dynamic)\n"
    "set(VCPKG_LIBRARY_LINKAGE static)\n\nset(VCPKG_CMAKE_SYSTEM_NAME Darwin)\n"), True)
WINDOWS = plan.triplet_facts({"VCPKG_TARGET_ARCHITECTURE": "x64", "VCPKG_CRT_LINKAGE": "static",
                              "VCPKG_LIBRARY_LINKAGE": "static"}, False)


class Expressions(unittest.TestCase):

    def test_values(self):
        cases = [
            # expression, facts, expected
            ("", INTEL, True),
            ("osx", INTEL, True),
            ("!windows & !uwp", INTEL, True),
            ("windows & (x86 | x64 | arm64)", INTEL, False),
            ("windows & (x86 | x64 | arm64)", WINDOWS, True),
            ("!windows & !osx & !ios", ARM, False),
            ("!windows & !osx & !ios", INTEL, False),
            ("x64", ARM, False),
            ("arm", ARM, True),  # vcpkg's arm has always matched arm64
            ("arm32", ARM, False),
            ("static & !staticcrt", INTEL, True),
            ("staticcrt", WINDOWS, True),
            ("!(windows & static)", WINDOWS, False),
            ("not windows and osx", ARM, True),
            ("!  osx", ARM, False),
            # `,` binds looser than `&`: (windows & x64), (osx)
            ("windows & x64, osx", INTEL, True),
            ("windows & (x64, osx)", INTEL, False),
            ("native", ARM, False),
            ("native", HOST, True),
            ("arm64 & osx", HOST, True),
        ]
        for expression, facts, expected in cases:
            with self.subTest(expression=expression, facts=sorted(facts)):
                self.assertIs(plan.evaluate(expression, facts), expected)

    def test_refused(self):
        for expression in ["windows & x64 | osx", "osx |", "(osx", "osx)", "osx or linux",
                           "macos", "OSX", "osx & & linux", "!"]:
            with self.subTest(expression=expression):
                with self.assertRaises(plan.ExpressionError):
                    plan.evaluate(expression, INTEL)

    def test_triplets(self):
        self.assertEqual(INTEL, {"x64", "osx", "static"})
        self.assertEqual(ARM, {"arm64", "arm", "osx", "static"})


# A small ports tree: `gui` stands for wxwidgets, with a Linux-only
# dependency, a host tool, a default feature whose dependency exists only on
# Linux, and a feature that needs a Windows-only port.
PORTS = {
    "gui": {
        "supports": "!uwp",
        "dependencies": [{"name": "gtk", "platform": "!windows & !osx"},
                         {"name": "tool", "host": True}],
        "default-features": ["sound"],
        "features": {
            "sound": {"dependencies": ["sdl"]},
            "net": {"dependencies": [{"name": "lib", "default-features": False}]},
            "web": {"dependencies": ["winonly"]},
            "extra": {"supports": "windows"},
        },
    },
    "lib": {"default-features": [{"name": "zip", "platform": "osx"}, {"name": "tls", "platform": "linux"}],
            "features": {"zip": {"dependencies": ["zlib"]}, "tls": {"dependencies": ["gtk"]}}},
    "zlib": {},
    "tool": {"supports": "native"},
    "gtk": {"supports": "linux"},
    "sdl": {"supports": "linux"},
    "winonly": {"supports": "windows"},
}


def resolve(dependencies, ports=PORTS):
    return plan.resolve({"name": "app", "dependencies": dependencies}, ports.get,
                        ("x64-osx-1013", INTEL), ("arm64-osx", HOST))


class Walk(unittest.TestCase):

    def test_plan(self):
        got = resolve([{"name": "gui", "default-features": False, "features": ["net"]}])
        self.assertEqual(got, {
            ("gui", "x64-osx-1013"): {"net"},
            # a port asking for lib without defaults does not switch them off
            ("lib", "x64-osx-1013"): {"zip"},
            ("zlib", "x64-osx-1013"): set(),
            ("tool", "arm64-osx"): set(),
        })

    def test_manifest_switches_defaults_off(self):
        got = resolve([{"name": "gui", "default-features": False, "features": ["net"]},
                       {"name": "lib", "default-features": False}])
        self.assertEqual(got[("lib", "x64-osx-1013")], set())
        self.assertNotIn(("zlib", "x64-osx-1013"), got)

    def test_refused(self):
        cases = [
            # dependencies, words the failure must name
            ([{"name": "gui", "default-features": False, "features": ["web"]}],
             "winonly:x64-osx-1013 (needed by gui[web]:x64-osx-1013)"),
            (["gui"], "sdl:x64-osx-1013 (needed by gui[sound]:x64-osx-1013)"),
            ([{"name": "gui", "default-features": False, "features": ["extra"]}], "gui[extra]"),
            ([{"name": "gui", "default-features": False, "features": ["nope"]}], "no feature 'nope'"),
            (["missing"], "missing (needed by app) is not in the ports tree"),
        ]
        for dependencies, words in cases:
            with self.subTest(dependencies=dependencies):
                with self.assertRaises(plan.PlanError) as caught:
                    resolve(dependencies)
                self.assertIn(words, str(caught.exception))

    def test_host_tool_is_judged_by_the_host(self):
        ports = dict(PORTS, tool={"supports": "x64"})
        with self.assertRaises(plan.PlanError) as caught:
            resolve([{"name": "gui", "default-features": False}], ports)
        self.assertIn("tool:arm64-osx", str(caught.exception))


class Versions(unittest.TestCase):

    def test_floor_above_baseline(self):
        ports = {"a": {"version": "1.2", "dependencies": [{"name": "b", "version>=": "1.10"}]},
                 "b": {"version": "1.9"}}
        baseline = {"a": {"baseline": "1.2", "port-version": 0}, "b": {"baseline": "1.9", "port-version": 0}}
        with self.assertRaises(plan.PlanError):
            plan.check_versions({"a", "b"}, ports.get, baseline)
        ports["b"]["version"] = baseline["b"]["baseline"] = "1.10"
        plan.check_versions({"a", "b"}, ports.get, baseline)

    def test_tree_differs_from_baseline(self):
        with self.assertRaises(plan.PlanError):
            plan.check_versions({"a"}, {"a": {"version": "2", "port-version": 1}}.get,
                                {"a": {"baseline": "2", "port-version": 0}})


if __name__ == "__main__":
    unittest.main()
