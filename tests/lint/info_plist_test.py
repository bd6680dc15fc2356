"""The Info.plist lint finds each fault it is there for, on the real template
changed in one place."""

import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
import info_plist  # noqa: E402

TEMPLATE = (ROOT / "src" / "shell" / "macos" / "Info.plist.in").read_text()
FACTS = info_plist.tree_facts(ROOT)


def without_key(key):
    start = TEMPLATE.index(f"<key>{key}</key>")
    end = TEMPLATE.index("\n", TEMPLATE.index("\n", start) + 1)
    return TEMPLATE[:start] + TEMPLATE[end + 1:]


class Lint(unittest.TestCase):

    def test_tree_passes(self):
        self.assertEqual(info_plist.problems(TEMPLATE, FACTS), [])

    def test_faults(self):
        intel_elsewhere = dict(FACTS, intel_targets={"a preset": "10.15"})
        cases = [
            # template, facts, words of the expected finding
            (TEMPLATE.replace("</dict>", "", 1), FACTS, "well-formed"),
            (without_key("LSRequiresNativeExecution"), FACTS, "LSRequiresNativeExecution is missing"),
            (without_key("CFBundleIdentifier"), FACTS, "CFBundleIdentifier is missing"),
            (TEMPLATE.replace("<key>LSRequiresNativeExecution</key>\n  <true/>",
                              "<key>LSRequiresNativeExecution</key>\n  <false/>"), FACTS, "want True"),
            (TEMPLATE.replace("<key>NSHighResolutionCapable</key>\n  <true/>",
                              "<key>NSHighResolutionCapable</key>\n  <string>YES</string>"), FACTS,
             "NSHighResolutionCapable is a str"),
            (TEMPLATE, dict(FACTS, executable="korvel-installer"), "the executable is 'korvel-installer'"),
            (TEMPLATE, intel_elsewhere, "the Intel slice is built for '10.15' (a preset)"),
            (TEMPLATE.replace("@KORVEL_MIN_MACOS@", "@KORVEL_MINIMUM_MACOS@"), FACTS,
             "does not set: KORVEL_MINIMUM_MACOS"),
        ]
        for template, facts, words in cases:
            with self.subTest(words=words):
                found = info_plist.problems(template, facts)
                self.assertTrue(any(words in text for text in found), found)


if __name__ == "__main__":
    unittest.main()
