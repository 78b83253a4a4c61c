#!/usr/bin/env python3
"""Shows what the stub does, under Wine in a virtual display: runs each
scene, prints what a user would see and what happened on disk, and saves a
screenshot of every message box under the output folder.

    demo.py --stub build/win32/Stub32.exe --probe build/win32/probe.exe
            --stubpack build/host/tools/stubpack/stubpack --out build/demo

A scene is a function that takes a `Demo` and a fresh prefix of the kind
its SCENES row names (None: the --kind given); add one to SCENES for each
new thing to show."""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import winehost


class Demo:
    def __init__(self, host, stub, probe, out):
        self.host = host
        self.stub = stub
        self.probe = probe
        self.out = out
        self.shots = []
        self.work = Path(tempfile.mkdtemp(prefix="demo-", dir=host.runs_dir))

    def say(self, text=""):
        print(text, flush=True)

    def run(self, prefix, exe, args=(), shot_name="box", while_shown=None, **kwargs):
        """Runs exe, printing each box and saving a screenshot of it;
        while_shown(box), if given, is called while the box is still up."""
        def on_box(box):
            self.say(f"  message box  caption: {box.caption}")
            text = box.text or ""
            self.say("               text:    " + text.replace("\n", "\n                        "))
            time.sleep(0.3)          # let the box finish painting
            path = self.out / f"{shot_name}-{len(self.shots) + 1}.png"
            self.host.screenshot(path)
            self.shots.append(path)
            self.say(f"               screenshot: {path}")
            if while_shown:
                while_shown(box)
        line = " ".join(f'"{a}"' if " " in a else a for a in [exe, *args])
        self.say(f"  running      {line}")
        result = prefix.run(exe, args, on_box=on_box, **kwargs)
        if result.timed_out:
            self.say("  the program did not end in time and was stopped")
        else:
            self.say(f"  exit code    {result.exit_code}")
        return result


def scene_bare_stub(demo, prefix):
    """The stub exactly as the build leaves it, without a package."""
    exe = prefix.place(demo.stub, winehost.DOWNLOADS + "\\setup.exe")
    temp_before = prefix.temp_files()
    result = demo.run(prefix, exe, shot_name="bare-stub")
    added = sorted(set(prefix.temp_files()) - set(temp_before))
    demo.say(f"  temp folder  {prefix.temp_windows}: "
             + (", ".join(added) + " added" if added else "nothing added"))
    return len(result.boxes) == 1 and result.exit_code == 0


# Appended to the two copies of the sample installer in the package, so
# that the copy on disk shows which of them the stub chose.
VARIANT_MARKERS = {"32-bit": b"\0sample installer, 32-bit variant",
                   "64-bit": b"\0sample installer, 64-bit variant"}
SAMPLE_ARGS = ["/s", "D:\\my files"]
SAMPLE_EXIT = 3


def sample_package(demo):
    """A package around the sample installer, with both variants: built
    once, by stubpack, like any package of a product."""
    package = demo.work / "sample-setup.exe"
    if not package.exists():
        installers = {f"installer{bits[:2]}": winehost.marked_copy(
                          demo.probe, marker, demo.work / f"sample-{bits}.exe")
                      for bits, marker in VARIANT_MARKERS.items()}
        winehost.make_package(package, "--windows", "winxp,vista,win7,win8,win81,win10,later",
                              "--windows-message", "This sample needs Windows XP or later, "
                              "not %USER%.", stub=demo.stub, **installers)
    return package


def scene_package(demo, prefix):
    """A whole run of a package holding a 32-bit and a 64-bit installer:
    the sample installer shows in a box what it received."""
    package = sample_package(demo)
    fields = winehost.describe_package(package)
    demo.say(f"  package      {package.name}, {fields['fileLength']} bytes, made by stubpack: "
             f"the stub ({fields['headerOffset']} bytes) and a setup package with")
    for bits in ("32", "64"):
        demo.say(f"               a {bits}-bit installer, {fields[f'installer{bits}.unpackedSize']} "
                 f"bytes, LZMA-packed to {fields[f'installer{bits}.packedSize']}")
    demo.say(f"  Windows      {prefix.kind[3:]}-bit (Wine {prefix.kind} prefix)")
    exe = prefix.place(package, winehost.DOWNLOADS + "\\setup.exe")
    record = prefix.probe_record("demo")
    seen = {}

    def while_shown(box):
        # The installer is running: its copy is on disk now.
        records = winehost.read_probe(record)
        if box.caption != "Sample installer" or not records:
            return
        seen.update(records[-1])
        copy = prefix.to_linux(seen["module_path"])
        seen["bytes"] = copy.read_bytes() if copy.exists() else b""
    temp_before = prefix.temp_files()
    result = demo.run(prefix, exe, SAMPLE_ARGS, shot_name=f"installer-{prefix.kind}",
                      while_shown=while_shown,
                      env=prefix.probe_env(record, PROBE_SHOW=1, PROBE_EXIT=SAMPLE_EXIT))
    if not seen:
        demo.say("  the installer did not start")
        return False
    chosen = next((bits for bits, marker in VARIANT_MARKERS.items()
                   if seen["bytes"].endswith(marker)), "neither")
    ended = (winehost.read_probe(record) or [{}])[-1].get("ended")
    gone = not prefix.to_linux(seen["module_path"]).exists()
    demo.say("  what happened, step by step:")
    demo.say(f"    1. variant chosen        the {chosen} installer")
    demo.say(f"    2. temporary copy        {seen['module_path']} ({len(seen['bytes'])} bytes, "
             f"there while the installer ran)")
    demo.say(f"    3. installer started     command line {seen['command_line']}")
    demo.say(f"                             current folder {seen['current_folder']}")
    demo.say(f"    4. installer ended       exit code {ended} (the stub ended with "
             f"{result.exit_code}: it does not pass it on)")
    demo.say(f"    5. copy deleted          {'yes' if gone else 'no'}; temp folder "
             + ("as before" if prefix.temp_files() == temp_before else "changed"))
    expected = "64-bit" if prefix.kind == "win64" else "32-bit"
    return chosen == expected and ended == str(SAMPLE_EXIT) and gone and result.exit_code == 0


SCENES = [
    ("A bare Stub32.exe, run from a download folder", None, scene_bare_stub),
    ("A package with both installers, on 64-bit Windows", "win64", scene_package),
    ("The same package on 32-bit Windows", "win32", scene_package),
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stub", type=Path, default=winehost.SOURCE_ROOT / "build/win32/Stub32.exe")
    parser.add_argument("--out", type=Path, default=winehost.SOURCE_ROOT / "build/demo")
    parser.add_argument("--probe", type=Path, default=winehost.SOURCE_ROOT / "build/win32/probe.exe",
                        help="the sample installer")
    parser.add_argument("--stubpack", type=Path,
                        help="the package builder (default: $STUBPACK, else the host build's)")
    parser.add_argument("--kind", choices=winehost.KINDS, default="win32",
                        help="the prefix of the bare-stub scene")
    args = parser.parse_args(argv)
    if args.stubpack:
        os.environ["STUBPACK"] = str(args.stubpack)
    for path in (args.stub, args.probe, winehost.stubpack_exe()):
        if not path.is_file():
            print(f"demo: {path} is missing", file=sys.stderr)
            return 2
    args.out.mkdir(parents=True, exist_ok=True)
    for old in args.out.glob("*.png"):
        old.unlink()

    host = winehost.shared()
    print(f"Wine {winehost.wine_version()}, virtual display {host.display.name}, "
          f"Windows prefixes made once under {winehost.BUILD_DIR}/templates", flush=True)
    host.prepare(sorted({kind or args.kind for _, kind, _ in SCENES}))
    demo = Demo(host, args.stub, args.probe, args.out)
    ok = True
    for number, (title, kind, scene) in enumerate(SCENES, 1):
        print(f"\n{number}. {title}", flush=True)
        with host.new_prefix(kind or args.kind) as prefix:
            ok = scene(demo, prefix) and ok
    print(f"\n{len(demo.shots)} screenshot(s) in {args.out}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
