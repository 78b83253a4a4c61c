#!/usr/bin/env python3
"""Shows what the stub does, under Wine in a virtual display: runs each
scene, prints what a user would see and what happened on disk, and saves a
screenshot of every message box under the output folder.

    demo.py --stub build/win32/Stub32.exe --out build/demo

A scene is a function that takes a `Demo` and a fresh prefix; add one to
SCENES for each new thing to show (a whole run with a package, say)."""

import argparse
import sys
import time
from pathlib import Path

import winehost


class Demo:
    def __init__(self, host, stub, out):
        self.host = host
        self.stub = stub
        self.out = out
        self.shots = []

    def say(self, text=""):
        print(text, flush=True)

    def run(self, prefix, exe, args=(), shot_name="box", **kwargs):
        """Runs exe, printing each box and saving a screenshot of it."""
        def on_box(box):
            self.say(f"  message box  caption: {box.caption}")
            self.say(f"               text:    {box.text}")
            time.sleep(0.3)          # let the box finish painting
            path = self.out / f"{shot_name}-{len(self.shots) + 1}.png"
            self.host.screenshot(path)
            self.shots.append(path)
            self.say(f"               screenshot: {path}")
        line = " ".join([exe, *args])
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


SCENES = [
    ("A bare Stub32.exe, run from a download folder", scene_bare_stub),
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stub", type=Path, default=winehost.SOURCE_ROOT / "build/win32/Stub32.exe")
    parser.add_argument("--out", type=Path, default=winehost.SOURCE_ROOT / "build/demo")
    parser.add_argument("--kind", choices=winehost.KINDS, default="win32")
    args = parser.parse_args(argv)
    if not args.stub.is_file():
        print(f"demo: {args.stub} is missing", file=sys.stderr)
        return 2
    args.out.mkdir(parents=True, exist_ok=True)
    for old in args.out.glob("*.png"):
        old.unlink()

    host = winehost.shared()
    print(f"Wine {winehost.wine_version()}, virtual display {host.display.name}, "
          f"{args.kind} Windows prefix (made once under {winehost.BUILD_DIR}/templates)", flush=True)
    demo = Demo(host, args.stub, args.out)
    ok = True
    for number, (title, scene) in enumerate(SCENES, 1):
        print(f"\n{number}. {title}", flush=True)
        with host.new_prefix(args.kind) as prefix:
            ok = scene(demo, prefix) and ok
    print(f"\n{len(demo.shots)} screenshot(s) in {args.out}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
