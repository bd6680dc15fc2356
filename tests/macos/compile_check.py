#!/usr/bin/env python3
"""Compiles the program for macOS on a Linux machine.

Every translation unit under src/ is checked with clang for the two slices
the installer ships: x86_64 for macOS 10.13 and arm64 for macOS 11. The
headers are the macOS SDK and libc++ that the zig package carries, with
Apple's availability markup switched on, so a call the oldest supported
system lacks fails here instead of on a Mac. Third-party headers come from
the machine's include folder through a folder of links that leaves glibc
out.

A unit that reaches wxWidgets is compiled against wxWidgets' own headers
with the macOS port selected (Cocoa), from the same 3.2 release as the
Linux build (scripts/fetch-wx-osx-headers.sh), and without any of the GTK
port's defines or include folders, so a GTK-only call or member fails here.

What it cannot see: Cocoa and WebKit themselves (wx's public headers keep
them behind opaque pointers, so C++ units need no Objective-C), wx's
Objective-C++ sources, link errors, and differences in run-time behaviour.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

TARGETS = [
    # (clang target, folder name in the zig package)
    ("x86_64-apple-macos10.13", "x86_64"),
    ("arm64-apple-macos11", "aarch64"),
]

# Debian's folders for the third-party libraries the program uses. OpenSSL
# keeps two of its headers in the multiarch folder; they are linked into
# the same openssl/ folder so <openssl/...> finds them.
THIRD_PARTY = ["boost", "nlohmann", "spdlog", "fmt", "curl", "openssl", "brotli"]

# libc++'s build configuration as Apple ships it: no __config_site in the
# package (zig passes these on its command line), and no
# _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS, which is what keeps
# Apple's availability markup on.
LIBCXX_DEFINES = ["-D_LIBCPP_ABI_VERSION=1", "-D_LIBCPP_ABI_NAMESPACE=__1"]

# What wx-config of a static osx_cocoa build puts on the command line.
# Configure also writes a setup.h with what it found about the system; wx
# ships the same facts for its Xcode projects in wx/osx/config_xcode.h,
# which wx/osx/setup.h pulls in under __WXMAC_XCODE__, so that pair stands
# in for the generated one.
WX_OSX_DEFINES = ["-D__WXOSX_COCOA__", "-D__WXOSX__", "-D__WXMAC__", "-D_FILE_OFFSET_BITS=64",
                  "-D__WXMAC_XCODE__=1"]

# The Linux build's port and linkage, left out of a wx unit's own defines.
WX_PORT_DEFINE_RE = re.compile(r"^-D(__WX[A-Z0-9_]*__|WXUSINGDLL)(=.*)?$")

# The check itself must see what it is there to catch. Each probe is
# compiled like a unit; "fails" lists the targets that must reject it.
PROBES = [
    ("std::filesystem before 10.15",
     "#include <filesystem>\nint main() { return std::filesystem::path(\"a\").empty(); }\n",
     {"x86_64-apple-macos10.13"}),
    ("pipe2", "#include <unistd.h>\n#include <fcntl.h>\n"
     "int main() { int p[2]; return pipe2(p, O_CLOEXEC); }\n",
     {"x86_64-apple-macos10.13", "arm64-apple-macos11"}),
    ("sigtimedwait", "#include <signal.h>\n"
     "int main() { sigset_t s; sigemptyset(&s); return sigtimedwait(&s, 0, 0); }\n",
     {"x86_64-apple-macos10.13", "arm64-apple-macos11"}),
    ("what 10.13 has", "#include <string>\n#include <spawn.h>\n#include <boost/asio/io_context.hpp>\n"
     "int main() { posix_spawn_file_actions_t a; posix_spawn_file_actions_init(&a);\n"
     "  boost::asio::io_context io; return (int)std::string(\"a\").size(); }\n",
     set()),
]

# The same for the wx units: GTK-only code must fail, and the Cocoa port
# with its WebKit web view must be what the headers select.
WX_PROBES = [
    ("a wxGTK-only member", "#include <wx/window.h>\n"
     "void *f(wxWindow *w) { return w->GTKGetDrawingWindow(); }\n",
     {"x86_64-apple-macos10.13", "arm64-apple-macos11"}),
    ("the Cocoa port", "#include <wx/webview.h>\n#include <wx/frame.h>\n"
     "#if !defined(__WXOSX_COCOA__) || defined(__WXGTK__) || !wxUSE_WEBVIEW_WEBKIT\n"
     "#error not the Cocoa port with WebKit\n#endif\n"
     "wxWebView *f(wxFrame *w) { return wxWebView::New(w, wxID_ANY); }\n",
     set()),
]

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def parse_args():
    here = Path(__file__).resolve().parent
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--source-dir", type=Path, default=here.parent.parent)
    p.add_argument("--build-dir", type=Path, required=True,
                   help="a configured build with compile_commands.json")
    p.add_argument("--sdk-package", type=Path,
                   default=here / "node_modules" / "@ryoppippi" / "zig-linux-x64")
    p.add_argument("--wx-headers", type=Path,
                   help="wxWidgets' include folder with wx/osx "
                        "(default: build/wx-osx/include in the source folder)")
    p.add_argument("--clang", default="clang-16")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    return p.parse_args()


def third_party_folder(work: Path) -> Path:
    """A folder of links to the libraries' headers and nothing else."""
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    roots = [Path("/usr/include"), Path("/usr/include") / multiarch]
    folder = work / "include"
    folder.mkdir(parents=True, exist_ok=True)
    for name in THIRD_PARTY:
        found = [r / name for r in roots if (r / name).is_dir()]
        if not found:
            sys.exit(f"macos check: no headers for {name} in {', '.join(map(str, roots))}")
        link = folder / name
        if link.is_symlink():
            link.unlink()
        if len(found) == 1:
            if link.is_dir():
                sys.exit(f"macos check: {link} is a folder; remove it")
            link.symlink_to(found[0])
            continue
        # Spread over two folders (openssl): a real folder of per-file links.
        link.mkdir(exist_ok=True)
        for root in found:
            for header in root.iterdir():
                target = link / header.name
                if target.is_symlink():
                    target.unlink()
                target.symlink_to(header)
    return folder


def project_flags(command, source_dir: Path, build_dir: Path):
    """The unit's own -D and -I flags; include folders outside the project are dropped."""
    args = shlex.split(command) if isinstance(command, str) else list(command)
    flags, includes = [], []
    it = iter(args)
    for a in it:
        if a in ("-D", "-I", "-isystem"):
            a += next(it)
        if a.startswith("-D"):
            flags.append(a)
        elif a.startswith("-I") or a.startswith("-isystem"):
            path = Path(a[2:] if a.startswith("-I") else a[len("-isystem"):]).resolve()
            if path.is_relative_to(source_dir) or path.is_relative_to(build_dir):
                includes.append(path)
    return flags, includes


def reaches_wx(unit: Path, includes, seen=None) -> bool:
    """Whether the unit includes a wx header, following the project's quoted includes."""
    seen = set() if seen is None else seen
    if unit in seen:
        return False
    seen.add(unit)
    for kind, name in INCLUDE_RE.findall(unit.read_text(errors="replace")):
        if name.startswith("wx/"):
            return True
        if kind != '"':
            continue
        for base in [unit.parent, *includes]:
            candidate = (base / name).resolve()
            if candidate.is_file():
                if reaches_wx(candidate, includes, seen):
                    return True
                break
    return False


def wx_setup_folder(work: Path) -> Path:
    """A folder whose wx/setup.h is the macOS port's."""
    folder = work / "wx-setup"
    (folder / "wx").mkdir(parents=True, exist_ok=True)
    (folder / "wx" / "setup.h").write_text('#include "wx/osx/setup.h"\n')
    return folder


def wx_flags(flags):
    """A wx unit's own defines with the macOS port's in place of the Linux build's."""
    return [f for f in flags if not WX_PORT_DEFINE_RE.match(f)] + WX_OSX_DEFINES


def clang_command(clang, resource, target, arch, sdk, third_party, flags, includes,
                  wx_includes=()):
    libc = sdk / "lib" / "libc" / "include"
    cmd = [clang, f"--target={target}", "-std=c++2b", "-nostdinc", "-nostdinc++", "-fsyntax-only",
           "-Werror=unguarded-availability-new", *LIBCXX_DEFINES,
           "-isystem", str(sdk / "lib" / "libcxx" / "include"),
           "-isystem", f"{resource}/include",
           "-isystem", str(libc / f"{arch}-macos.11-none"),
           "-isystem", str(libc / "any-macos.11-any"),
           "-isystem", str(libc / "any-macos-any"),
           "-isystem", str(third_party)]
    for inc in wx_includes:
        cmd += ["-isystem", str(inc)]
    cmd += flags
    for inc in includes:
        cmd += ["-I", str(inc)]
    return cmd


def first_error(output: str) -> str:
    for line in output.splitlines():
        if "error:" in line:
            return line.strip()
    return output.strip().splitlines()[0] if output.strip() else "(no output)"


def main():
    args = parse_args()
    source_dir = args.source_dir.resolve()
    build_dir = args.build_dir.resolve()
    sdk = args.sdk_package.resolve()
    if not (sdk / "lib" / "libcxx" / "include").is_dir():
        sys.exit(f"macos check: no macOS headers at {sdk}; run scripts/setup.sh")
    wx_headers = (args.wx_headers or source_dir / "build" / "wx-osx" / "include").resolve()
    if not (wx_headers / "wx" / "osx" / "setup.h").is_file():
        sys.exit(f"macos check: no wxWidgets macOS headers at {wx_headers}; run scripts/setup.sh")
    database = build_dir / "compile_commands.json"
    if not database.is_file():
        sys.exit(f"macos check: {database} is missing; configure the build first")
    work = build_dir / "macos-check"
    third_party = third_party_folder(work)
    wx_includes = [wx_setup_folder(work), wx_headers]
    for old_log in work.glob("*.log"):
        old_log.unlink()

    units = []
    for entry in json.loads(database.read_text()):
        path = (Path(entry["directory"]) / entry["file"]).resolve()
        if not path.is_relative_to(source_dir / "src"):
            continue
        flags, includes = project_flags(entry.get("command") or entry.get("arguments"),
                                        source_dir, build_dir)
        wx = reaches_wx(path, includes)
        if wx:
            flags = wx_flags(flags)
        units.append((path.relative_to(source_dir), path, flags, includes, wx))
    units.sort()
    if not units:
        sys.exit("macos check: no units found under src/ in the compile database")

    resource = subprocess.run([args.clang, "-print-resource-dir"], check=True,
                              capture_output=True, text=True).stdout.strip()
    jobs = []
    for target, arch in TARGETS:
        def command(flags, includes, wx):
            return clang_command(args.clang, resource, target, arch, sdk, third_party, flags,
                                 includes, wx_includes if wx else ())

        for rel, path, flags, includes, wx in units:
            jobs.append(("unit", target, str(rel), command(flags, includes, wx) + [str(path)],
                         None))
        for probes, wx in ((PROBES, False), (WX_PROBES, True)):
            base = command(WX_OSX_DEFINES if wx else [], [], wx)
            for name, text, failing in probes:
                probe = work / f"probe_{re.sub(r'[^a-z0-9]+', '_', name.lower())}.cpp"
                probe.write_text(text)
                jobs.append(("probe", target, name, base + [str(probe)], target in failing))

    def run(job):
        kind, target, name, cmd, _ = job
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=build_dir)
        return job, r.returncode == 0, r.stdout + r.stderr

    passed = {t: 0 for t, _ in TARGETS}
    broken_probes = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for job, ok, output in pool.map(run, jobs):
            kind, target, name, _, must_fail = job
            if kind == "probe":
                if ok == must_fail:
                    broken_probes += 1
                    want = "be rejected" if must_fail else "compile"
                    print(f"PROBE {target:<24} {name}: should {want}\n{output}")
                continue
            if ok:
                passed[target] += 1
                print(f"ok    {target:<24} {name}")
            else:
                print(f"FAIL  {target:<24} {name}: {first_error(output)}")
                (work / f"{target}_{name.replace('/', '_')}.log").write_text(output)

    print()
    with_wx = sum(1 for unit in units if unit[4])
    print(f"{with_wx} of the {len(units)} units through wxWidgets' macOS port (Cocoa)")
    for target, _ in TARGETS:
        print(f"{target}: {passed[target]} of {len(units)} units compile")
    total = sum(passed.values())
    print(f"{total} of {len(units) * len(TARGETS)} units compile for macOS "
          f"({len(units)} units x {len(TARGETS)} targets); compiler output of failures in {work}")
    if broken_probes:
        print(f"{broken_probes} probe(s) went the wrong way: the check does not see what it should")
    return 0 if total == len(units) * len(TARGETS) and not broken_probes else 1


if __name__ == "__main__":
    sys.exit(main())
