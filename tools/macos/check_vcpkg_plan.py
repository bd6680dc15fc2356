#!/usr/bin/env python3
"""Resolves vcpkg.json against a vcpkg ports tree the way `vcpkg install`
plans it, for each Mac triplet, without a Mac and without building anything.

vcpkg refuses a whole manifest when one port anywhere in the plan does not
support the triplet, and it says so only on the Mac, at the first step of
scripts/build-macos.sh. This walks every port, default feature, feature and
dependency reachable from the manifest at the pinned baseline, evaluates each
`supports` and each dependency's `platform` for the triplet (host
dependencies for the host triplet), and stops at the first port or feature
that does not support its triplet.

    tools/macos/check_vcpkg_plan.py --vcpkg-git <vcpkg clone or bare git dir>

The baseline is the manifest's builtin-baseline unless --baseline names
another commit. Run by hand; it needs a clone of microsoft/vcpkg.
"""

import argparse
import json
import re
import subprocess
import sys
from pathlib import Path

# --- Platform expressions --------------------------------------------------
#
# The grammar of vcpkg's `supports` and `platform` fields: identifiers,
# `!`/`not`, `&`/`and`, `|`, parentheses, and `,`, an "or" of lower
# precedence than `&` and `|`. `&` and `|` may not be mixed without
# parentheses. An empty expression is true.

KNOWN_IDENTIFIERS = {
    "x86", "x64", "arm", "arm32", "arm64", "arm64ec", "wasm32", "mips64",
    "ppc64le", "riscv32", "riscv64", "loongarch32", "loongarch64", "s390x",
    "windows", "mingw", "linux", "freebsd", "openbsd", "netbsd", "osx", "ios",
    "uwp", "xbox", "android", "emscripten", "qnx", "vxworks",
    "static", "staticcrt", "native",
}  # yapf: disable


class ExpressionError(ValueError):
    pass


def _tokens(text):
    pos = 0
    for match in re.finditer(r"\s*(?:([a-z0-9]+)|([!&|,()]))", text):
        if match.start() != pos:
            break
        pos = match.end()
        yield match.group(1) or match.group(2)
    if text[pos:].strip():
        raise ExpressionError(f"unexpected {text[pos:].strip()!r} in {text!r}")


class _Parser:
    """Recursive descent over the tokens; builds nested tuples
    ("id", name) / ("not", e) / ("and", [e...]) / ("or", [e...])."""

    def __init__(self, text):
        self.text = text
        self.tokens = list(_tokens(text))
        self.pos = 0

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self):
        token = self.peek()
        if token is None:
            raise ExpressionError(f"{self.text!r} ends too early")
        self.pos += 1
        return token

    def parse(self):
        if not self.tokens:
            return ("and", [])
        tree = self.list_expr()
        if self.peek() is not None:
            raise ExpressionError(f"unexpected {self.peek()!r} in {self.text!r}")
        return tree

    def list_expr(self):
        items = [self.binary_expr()]
        while self.peek() == ",":
            self.take()
            items.append(self.binary_expr())
        return items[0] if len(items) == 1 else ("or", items)

    def operator(self):
        token = self.peek()
        if token == "&" or token == "and":
            return "and"
        if token == "|":
            return "or"
        if token == "or":
            raise ExpressionError(f"'or' is reserved, use '|' in {self.text!r}")
        return None

    def binary_expr(self):
        first = self.not_expr()
        kind = self.operator()
        if kind is None:
            return first
        items = [first]
        while self.operator() == kind:
            self.take()
            items.append(self.not_expr())
        if self.operator() is not None:
            raise ExpressionError(f"'&' and '|' mixed without parentheses in {self.text!r}")
        return (kind, items)

    def not_expr(self):
        if self.peek() in ("!", "not"):
            self.take()
            return ("not", self.simple_expr())
        return self.simple_expr()

    def simple_expr(self):
        token = self.take()
        if token == "(":
            inner = self.list_expr()
            if self.take() != ")":
                raise ExpressionError(f"missing ')' in {self.text!r}")
            return inner
        if not re.fullmatch(r"[a-z0-9]+", token) or token in ("and", "or", "not"):
            raise ExpressionError(f"expected a name, got {token!r} in {self.text!r}")
        if token not in KNOWN_IDENTIFIERS:
            # vcpkg warns and takes an unknown name as false; a typo here
            # would silently drop a dependency, so it stops the check.
            raise ExpressionError(f"unknown platform name {token!r} in {self.text!r}")
        return ("id", token)


def parse_expression(text):
    return _Parser(text or "").parse()


def evaluate(text, facts):
    """True when the platform expression holds for a triplet whose true
    names are `facts` (a set, see triplet_facts)."""

    def walk(node):
        kind, value = node
        if kind == "id":
            return value in facts
        if kind == "not":
            return not walk(value)
        if kind == "and":
            return all(walk(n) for n in value)
        return any(walk(n) for n in value)

    return walk(parse_expression(text))


def triplet_facts(variables, is_native):
    """The names that hold for a triplet, from its VCPKG_* settings."""
    arch = variables.get("VCPKG_TARGET_ARCHITECTURE", "")
    system = variables.get("VCPKG_CMAKE_SYSTEM_NAME", "")
    facts = {arch} if arch in KNOWN_IDENTIFIERS else set()
    if arch in ("arm", "arm64"):
        facts.add("arm")  # vcpkg's `arm` has always matched arm64 too
    if arch == "arm":
        facts.add("arm32")
    systems = {
        "": {"windows"},
        "WindowsStore": {"windows", "uwp"},
        "MinGW": {"windows", "mingw"},
        "Darwin": {"osx"},
        "iOS": {"ios"},
        "Linux": {"linux"},
        "Android": {"android"},
        "FreeBSD": {"freebsd"},
        "OpenBSD": {"openbsd"},
        "NetBSD": {"netbsd"},
        "Emscripten": {"emscripten"},
        "QNX": {"qnx"},
    }
    facts |= systems.get(system, set())
    if variables.get("VCPKG_XBOX_CONSOLE_TARGET"):
        facts.add("xbox")
    if variables.get("VCPKG_LIBRARY_LINKAGE") == "static":
        facts.add("static")
    if variables.get("VCPKG_CRT_LINKAGE") == "static":
        facts.add("staticcrt")
    if is_native:
        facts.add("native")
    return facts


def read_triplet(text):
    """The plain set(VCPKG_... value) lines of a triplet file."""
    return dict(re.findall(r"^\s*set\(\s*(VCPKG_\w+)\s+\"?([^\s\")]*)\"?\s*\)", text, re.M))


# --- Plan ------------------------------------------------------------------


class PlanError(Exception):
    pass


def _dependency(entry):
    if isinstance(entry, str):
        return {"name": entry}
    return entry


def _names(entries, facts):
    """Feature names of a `features`/`default-features` list whose platform
    holds; entries are names or {"name", "platform"} objects."""
    for entry in entries or []:
        entry = _dependency(entry)
        if evaluate(entry.get("platform", ""), facts):
            yield entry["name"]


def resolve(manifest, load_port, target, host):
    """The packages `vcpkg install` plans for `manifest`.

    load_port(name) gives a port's vcpkg.json as a dict (None when the tree
    has no such port). target and host are (triplet name, facts). Returns
    {(port, triplet): set of features}; raises PlanError naming the first
    port or feature that does not support its triplet, or is missing.
    """
    triplets = {target[0]: target[1], host[0]: host[1]}
    ports = {}
    plan = {}
    # Only the project's own manifest can switch a port's default features
    # off; a port asking for a dependency without them still gets them.
    without_defaults = set()
    for dep in map(_dependency, manifest.get("dependencies", [])):
        triplet = host[0] if dep.get("host") else target[0]
        if dep.get("default-features", True) is False:
            without_defaults.add((dep["name"], triplet))
    queue = []

    def port(name, via):
        if name not in ports:
            ports[name] = load_port(name)
            if ports[name] is None:
                raise PlanError(f"{name} (needed by {via}) is not in the ports tree")
        return ports[name]

    def want(name, triplet, features, via):
        meta = port(name, via)
        facts = triplets[triplet]
        key = (name, triplet)
        if key not in plan:
            if not evaluate(meta.get("supports", ""), facts):
                raise PlanError(f"{name}:{triplet} (needed by {via}) supports only "
                                f"'{meta['supports']}'")
            plan[key] = set()
            queue.append((key, "core"))
        if key not in without_defaults:
            features = list(features) + list(_names(meta.get("default-features"), facts))
        for feature in features:
            if feature == "core" or feature in plan[key]:
                continue
            info = meta.get("features", {}).get(feature)
            if info is None:
                raise PlanError(f"{name} has no feature '{feature}' (asked for by {via})")
            if not evaluate(info.get("supports", ""), facts):
                raise PlanError(f"{name}[{feature}]:{triplet} (needed by {via}) supports only "
                                f"'{info['supports']}'")
            plan[key].add(feature)
            queue.append((key, feature))

    def follow(dependencies, triplet, via):
        facts = triplets[triplet]
        for dep in map(_dependency, dependencies or []):
            if not evaluate(dep.get("platform", ""), facts):
                continue
            dep_triplet = host[0] if dep.get("host") else triplet
            want(dep["name"], dep_triplet, list(_names(dep.get("features"), facts)), via)

    follow(manifest.get("dependencies"), target[0], manifest.get("name", "the manifest"))
    while queue:
        (name, triplet), feature = queue.pop(0)
        meta = ports[name]
        if feature == "core":
            follow(meta.get("dependencies"), triplet, f"{name}:{triplet}")
        else:
            follow(meta["features"][feature].get("dependencies"), triplet,
                   f"{name}[{feature}]:{triplet}")
    return plan


# --- Versions --------------------------------------------------------------


def port_version(meta):
    for field in ("version", "version-semver", "version-date", "version-string"):
        if field in meta:
            return meta[field], meta.get("port-version", 0)
    raise PlanError(f"{meta.get('name')} names no version")


def _version_key(text):
    return [(0, int(part)) if part.isdigit() else (1, part) for part in re.split(r"[.\-]", text)]


def check_versions(plan_ports, load_port, baseline):
    """With a builtin-baseline vcpkg takes each port's version from
    versions/baseline.json, raised by any `version>=` on the way. The check
    reads the ports tree at that commit, so it is right only when the tree
    holds exactly those versions."""
    for name in sorted(plan_ports):
        meta = load_port(name)
        have = port_version(meta)
        pinned = baseline.get(name)
        if pinned is None:
            raise PlanError(f"{name} is not in versions/baseline.json")
        if (pinned["baseline"], pinned.get("port-version", 0)) != have:
            raise PlanError(f"{name}: the tree has {have}, the baseline pins {pinned}")
        for entry in meta.get("dependencies", []) + [
                d for f in meta.get("features", {}).values() for d in f.get("dependencies", [])]:
            entry = _dependency(entry)
            floor = entry.get("version>=")
            if floor and entry["name"] in plan_ports:
                floor_text = floor.split("#")[0]
                target = baseline[entry["name"]]["baseline"]
                if _version_key(floor_text) > _version_key(target):
                    raise PlanError(f"{name} needs {entry['name']} >= {floor}, "
                                    f"the baseline has {target}")


# --- Command line ----------------------------------------------------------


def main():
    root = Path(__file__).resolve().parents[2]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vcpkg-git", required=True, help="a clone or bare git dir of microsoft/vcpkg")
    parser.add_argument("--baseline", help="commit of the ports tree (default: the manifest's)")
    parser.add_argument("--manifest", default=root / "vcpkg.json", type=Path)
    parser.add_argument("--triplets", default=root / "cmake/triplets", type=Path)
    parser.add_argument("--triplet", action="append", help="default: every overlay triplet")
    parser.add_argument("--host", default="arm64-osx", help="host triplet (default: arm64-osx)")
    args = parser.parse_args()

    manifest = json.loads(args.manifest.read_text())
    baseline = args.baseline or manifest["builtin-baseline"]

    def git_show(path):
        done = subprocess.run(["git", "-C", str(args.vcpkg_git), "show", f"{baseline}:{path}"],
                              capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else None

    baseline_json = git_show("versions/baseline.json")
    if baseline_json is None:
        sys.exit(f"check_vcpkg_plan: {args.vcpkg_git} has no commit {baseline}")
    pinned = json.loads(baseline_json)["default"]

    cache = {}

    def load_port(name):
        if name not in cache:
            text = git_show(f"ports/{name}/vcpkg.json")
            cache[name] = json.loads(text) if text is not None else None
        return cache[name]

    def facts_of(name):
        overlay = args.triplets / f"{name}.cmake"
        text = overlay.read_text() if overlay.exists() else git_show(f"triplets/{name}.cmake")
        if text is None:
            text = git_show(f"triplets/community/{name}.cmake")
        if text is None:
            sys.exit(f"check_vcpkg_plan: no triplet {name}")
        return triplet_facts(read_triplet(text), is_native=(name == args.host))

    names = args.triplet or sorted(p.stem for p in args.triplets.glob("*.cmake"))
    host = (args.host, facts_of(args.host))
    failed = False
    print(f"ports tree {baseline}, host triplet {args.host}")
    for name in names:
        try:
            plan = resolve(manifest, load_port, (name, facts_of(name)), host)
            check_versions({port for port, _ in plan}, load_port, pinned)
        except (PlanError, ExpressionError) as error:
            print(f"{name}: FAILS: {error}")
            failed = True
            continue
        for triplet in (name, args.host):
            entries = sorted(
                f"{port}[{','.join(sorted(features))}]" if features else port
                for (port, t), features in plan.items() if t == triplet)
            print(f"{name}: {len(entries)} packages for {triplet}: {' '.join(entries)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
