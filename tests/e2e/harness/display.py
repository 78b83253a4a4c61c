"""The virtual X display that a test process runs its Wine programs in, and
pictures of it: the whole screen, or one window found by its caption."""

import os
import subprocess
import time
from pathlib import Path

from .build import HarnessError, run_command


class Display:
    """An Xvfb server on a display number that Xvfb picks itself (-displayfd),
    so that parallel test processes never collide."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self._proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self._proc.pid
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            deadline = time.monotonic() + 20
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read1(16) if hasattr(pipe, "read1") else pipe.read(16)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            self.stop()
            raise HarnessError("Xvfb did not start")
        self.name = ":" + number.strip().decode()

    def stop(self):
        if self._proc and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc = None

    def windows(self):
        """(X window id, name) of every visible window on the display."""
        env = dict(os.environ, DISPLAY=self.name)

        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  timeout=10).stdout
        found = []
        for window in xdotool("search", "--onlyvisible", "--name", "").decode().split():
            name = xdotool("getwindowname", window).rstrip(b"\n")
            found.append((window, name.decode("utf-8", "replace")))
        return found

    def window(self, caption, timeout=5.0):
        """The X window id of the one visible window named caption, waited
        for up to timeout seconds: a window that is still being made may not
        show or bear its name yet."""
        deadline = time.monotonic() + timeout
        while True:
            matches = [w for w, name in self.windows() if name == caption]
            if len(matches) == 1:
                return matches[0]
            if time.monotonic() > deadline:
                raise HarnessError(f"{len(matches)} visible windows named {caption!r} on "
                                   f"display {self.name}, not one")
            time.sleep(0.05)

    def screenshot(self, path, caption=None, timeout=5.0):
        """Saves the whole display as a PNG at path, or with caption the one
        visible window of that name (a box, say; see window()); returns path."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        window = "root" if caption is None else self.window(caption, timeout)
        run_command(["import", "-display", self.name, "-window", window, f"png:{path}"])
        return path
