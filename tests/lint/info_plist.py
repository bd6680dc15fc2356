#!/usr/bin/env python3
"""Checks src/shell/macos/Info.plist.in as CMake fills it on a Mac.

A bundle whose Info.plist is malformed, names another executable or claims
an older system than the Intel slice is built for opens nowhere, or crashes
on the oldest Macs; none of that shows on Linux unless it is checked here.

    info_plist.py [<source dir>]      check the tree
"""

import json
import plistlib
import re
import sys
from pathlib import Path

# Keys every release bundle carries, with the type Launch Services expects.
REQUIRED = {
    "CFBundleDevelopmentRegion": str,
    "CFBundleDisplayName": str,
    "CFBundleExecutable": str,
    "CFBundleIconFile": str,
    "CFBundleIdentifier": str,
    "CFBundleInfoDictionaryVersion": str,
    "CFBundleName": str,
    "CFBundlePackageType": str,
    "CFBundleShortVersionString": str,
    "CFBundleVersion": str,
    "LSMinimumSystemVersion": str,
    "LSRequiresNativeExecution": bool,
    "NSHighResolutionCapable": bool,
}

# Keys whose value is fixed: an app bundle; no "Open using Rosetta", so the
# arm64 slice always runs on Apple silicon and the arm64 package is chosen.
FIXED = {
    "CFBundlePackageType": "APPL",
    "CFBundleInfoDictionaryVersion": "6.0",
    "LSRequiresNativeExecution": True,
    "NSHighResolutionCapable": True,
}


def tree_facts(root):
    """What the build knows: the values configure_file puts in, the
    executable's name and the Intel slice's deployment target."""
    top = (root / "CMakeLists.txt").read_text()
    presets = json.loads((root / "CMakePresets.json").read_text())
    identity = json.loads((root / "config" / "identity.json").read_text())
    bundle = json.loads((root / "config" / "bundle.json").read_text())

    def one(pattern, text, what):
        found = re.findall(pattern, text, re.M)
        if len(found) != 1:
            raise SystemExit(f"info_plist: cannot read {what} from CMakeLists.txt")
        return found[0]

    intel = {p["name"]: p for p in presets["configurePresets"]}["macos-release-x64"]
    return {
        "values": {
            "KORVEL_BUNDLE_NAME": identity["product_name"],
            "KORVEL_BUNDLE_IDENTIFIER": one(r'^set\(KORVEL_BUNDLE_IDENTIFIER "([^"]+)"', top,
                                            "the bundle identifier"),
            "KORVEL_MIN_MACOS": bundle["minimum_system_version"],
            "PROJECT_VERSION": one(r"^project\(\w+ VERSION ([\d.]+)", top, "the version"),
        },
        "executable": one(r"set_target_properties\(korvel-installer PROPERTIES OUTPUT_NAME (\S+)\)", top,
                          "the installer's OUTPUT_NAME"),
        "intel_targets": {
            "the macos-release-x64 preset": intel["cacheVariables"]["CMAKE_OSX_DEPLOYMENT_TARGET"],
            "CMakeLists.txt's default": one(r'^\s*set\(CMAKE_OSX_DEPLOYMENT_TARGET "([\d.]+)".*\n\s*endif',
                                            top, "the Intel deployment target"),
        },
    }


def problems(template, facts):
    """Every fault of the template against the tree's facts, as texts."""
    found = []
    unknown = sorted(set(re.findall(r"@(\w+)@", template)) - set(facts["values"]))
    if unknown:
        # configure_file(@ONLY) turns a variable it does not know into "".
        found.append(f"placeholders the bundle step does not set: {', '.join(unknown)}")
    text = re.sub(r"@(\w+)@", lambda m: facts["values"].get(m.group(1), ""), template)
    try:
        plist = plistlib.loads(text.encode())
    except Exception as error:  # plistlib raises several kinds for bad XML
        return found + [f"not a well-formed XML property list: {error}"]
    if not isinstance(plist, dict):
        return found + ["the property list is not a dictionary"]
    for key, kind in REQUIRED.items():
        if key not in plist:
            found.append(f"{key} is missing")
        elif type(plist[key]) is not kind:
            found.append(f"{key} is a {type(plist[key]).__name__}, want a {kind.__name__}")
        elif kind is str and not plist[key]:
            found.append(f"{key} is empty")
    for key, want in FIXED.items():
        if key in plist and plist[key] != want:
            found.append(f"{key} is {plist[key]!r}, want {want!r}")
    if plist.get("CFBundleExecutable") not in (None, facts["executable"]):
        found.append(f"CFBundleExecutable is {plist['CFBundleExecutable']!r}, "
                     f"the executable is {facts['executable']!r}")
    minimum = plist.get("LSMinimumSystemVersion")
    for where, target in facts["intel_targets"].items():
        if minimum is not None and minimum != target:
            found.append(f"LSMinimumSystemVersion is {minimum!r}, the Intel slice is built for "
                         f"{target!r} ({where})")
    return found


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
    template = root / "src" / "shell" / "macos" / "Info.plist.in"
    found = problems(template.read_text(), tree_facts(root))
    for text in found:
        print(f"FAIL  {template.relative_to(root)}: {text}")
    if not found:
        print(f"ok    {template.relative_to(root)}")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
