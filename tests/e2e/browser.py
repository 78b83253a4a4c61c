"""Debian's chromium, headless, for pages that our tools write: a page
rendered to a PNG, and the DOM of a page after it has loaded. Each run gets
a new profile folder and nothing that would reach the network on its own.
The sandbox needs an unprivileged user; as root it is turned off."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

FLAGS = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--hide-scrollbars",
         "--force-device-scale-factor=1"]


class BrowserError(RuntimeError):
    pass


def chromium(*args, timeout=120):
    """Runs chromium with the flags above and args; returns its stdout."""
    exe = shutil.which("chromium")
    if not exe:
        raise BrowserError("chromium is missing: run scripts/setup.sh")
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    try:
        cmd = [exe, *FLAGS, f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")
        run = subprocess.run([*cmd, *map(str, args)], capture_output=True, text=True,
                             timeout=timeout, stdin=subprocess.DEVNULL, check=False)
        if run.returncode:
            raise BrowserError(f"chromium exit {run.returncode}: {run.stderr[-2000:]}")
        return run.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def screenshot(page, png, width, height):
    """The page as a PNG of width x height pixels."""
    png = Path(png)
    png.unlink(missing_ok=True)
    chromium(f"--window-size={width},{height}", f"--screenshot={png}", Path(page).resolve().as_uri())
    if not png.is_file():
        raise BrowserError(f"chromium wrote no {png}")
    return png


def dump_dom(page):
    """The page's DOM as serialised after loading and running its scripts."""
    return chromium("--dump-dom", Path(page).resolve().as_uri())


def rgb_pixels(png):
    """(width, height, bytes of R, G, B per pixel, rows top to bottom)."""
    size = subprocess.run(["convert", str(png), "-format", "%w %h", "info:"], capture_output=True,
                          text=True, check=True).stdout.split()
    data = subprocess.run(["convert", str(png), "-depth", "8", "rgb:-"], capture_output=True,
                          check=True).stdout
    return int(size[0]), int(size[1]), data
