"""The host of one test process: its display and its templates, the
prefixes it hands out, and the clean-up after a test process that was
killed before it could clean up itself."""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from .build import BUILD_DIR, HarnessError
from .display import Display
from .prefixes import Prefix
from .templates import KINDS, Template, remove_server_dir


class WineHost:
    """The display and the templates of one test process."""

    def __init__(self):
        BUILD_DIR.mkdir(parents=True, exist_ok=True)
        _clean_stale_runs()
        self.runs_dir = Path(tempfile.mkdtemp(prefix=f"run-{os.getpid()}-", dir=BUILD_DIR))
        self.display = Display()
        (self.runs_dir / "xvfb.pid").write_text(str(self.display.pid))
        self._templates = {}
        self._lock = threading.Lock()
        self._prefixes = []

    def template(self, kind):
        with self._lock:
            if kind not in self._templates:
                self._templates[kind] = Template(kind, self.display)
            template = self._templates[kind]
        with template.lock:
            if template.marker is None:
                template.ensure()
        return template

    def prepare(self, kinds=KINDS):
        """Makes the missing templates side by side (12 and 25 s)."""
        errors = []

        def make(kind):
            try:
                self.template(kind)
            except Exception as e:        # reported below, in the caller's thread
                errors.append(e)
        threads = [threading.Thread(target=make, args=(k,)) for k in kinds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]

    def new_prefix(self, kind="win32"):
        prefix = Prefix(self, self.template(kind))
        self._prefixes.append(prefix)
        try:
            prefix.start()
        except BaseException:
            prefix.close()
            raise
        return prefix

    def close(self):
        for prefix in self._prefixes:
            try:
                prefix.close()
            except HarnessError as e:
                print(e, file=sys.stderr)
        self._prefixes = []
        shutil.rmtree(self.runs_dir, ignore_errors=True)
        self.display.stop()


def _clean_stale_runs():
    """Cleans up after a test process of ours that was killed before it
    could (a ctest timeout, say): the persistent wineservers of its prefixes
    would run on for ever. A run folder is named for its process id."""
    for run in BUILD_DIR.glob("run-*-*"):
        pid = run.name.split("-")[1]
        if not pid.isdigit() or Path(f"/proc/{pid}").exists():
            continue
        for prefix in run.iterdir():
            if (prefix / "system.reg").exists():
                env = dict(os.environ, WINEPREFIX=str(prefix))
                subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
                remove_server_dir(prefix)
        try:
            xvfb = (run / "xvfb.pid").read_text().strip()
            cmdline = Path(f"/proc/{xvfb}/cmdline").read_bytes().split(b"\0")
            if cmdline[0].endswith(b"Xvfb") and b"-displayfd" in cmdline:
                os.kill(int(xvfb), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        shutil.rmtree(run, ignore_errors=True)


_shared_host = None


def shared():
    """The host of this process, started on first use and closed at exit."""
    global _shared_host
    if _shared_host is None:
        _shared_host = WineHost()
        atexit.register(_close_shared)
        # ctest ends a test that runs too long with SIGTERM: still clean up.
        if threading.current_thread() is threading.main_thread() \
                and signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return _shared_host


def _close_shared():
    global _shared_host
    if _shared_host is not None:
        _shared_host.close()
        _shared_host = None

