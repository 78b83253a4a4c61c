"""The template prefixes: a 32-bit and a 64-bit Windows, each made once with
wineboot under build/e2e/templates and kept across test runs, with the
settings every test needs (no window manager's wait, no crash dialog, the
crash note as the debugger), and copied for each test."""

import fcntl
import json
import os
import re
import shutil
import threading
import time
from pathlib import Path

from .build import BUILD_DIR, HarnessError, build_tool, run_command

KINDS = ("win32", "win64")

# Files that Wine installs under C:\windows and that no test writes: a
# prefix copy shares them with its template through hard links instead of
# copying 0.5 to 1.3 GB per test. Wine opens files for writing even when
# they are read-only, so a write through such a link would change the
# template for every later test; `Prefix.close` checks that none happened.
SHARED_SUFFIXES = frozenset(
    ".dll .exe .drv .sys .ocx .cpl .acm .tlb .nls .vxd .ax .ds .tsp .mui"
    " .ttf .ttc .fon .manifest".split())

# A crash does not start Wine's debugger, whose windows would look like
# message boxes to the watcher: each template names tools/crashnote.exe,
# placed here, as the debugger; it notes the program in crashes.log beside
# itself. CRASH_NOTE_VERSION goes into the template's marker.
CRASH_NOTE = "C:\\windows\\crashnote.exe"
CRASH_NOTE_VERSION = 2
AEDEBUG = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"


def wine_version():
    return run_command(["wine", "--version"]).stdout.decode().strip()


class Template:
    """A Wine prefix made once with wineboot and copied for each test.

    Valid while its marker (template.json) names the installed Wine version
    and every shared file still has the size and time recorded there."""

    def __init__(self, kind, display):
        if kind not in KINDS:
            raise HarnessError(f"unknown prefix kind {kind!r}")
        self.kind = kind
        self.display = display
        self.path = BUILD_DIR / "templates" / kind
        self.marker = None
        self.lock = threading.Lock()

    def ensure(self):
        (BUILD_DIR / "templates").mkdir(parents=True, exist_ok=True)
        with open(BUILD_DIR / "templates" / f"{self.kind}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)      # another test process may be making it
            self.marker = self._read_valid_marker()
            if self.marker is None:
                self._create()
                self.marker = self._read_valid_marker()
                if self.marker is None:
                    raise HarnessError(f"template {self.path} is not valid after creation")
        return self

    def _read_valid_marker(self):
        try:
            marker = json.loads((self.path / "template.json").read_text())
        except (OSError, ValueError):
            return None
        if marker.get("wine") != wine_version() or marker.get("kind") != self.kind \
                or marker.get("crash_note") != CRASH_NOTE_VERSION:
            return None
        if self.changed_shared_files(marker):
            return None
        return marker

    def changed_shared_files(self, marker=None):
        marker = marker or self.marker
        changed = []
        for rel, (size, mtime) in marker["shared"].items():
            try:
                st = os.stat(self.path / rel)
            except OSError:
                changed.append(rel)
                continue
            if st.st_size != size or st.st_mtime_ns != mtime:
                changed.append(rel)
        return changed

    def _create(self):
        started = time.monotonic()
        work = self.path.with_name(self.kind + ".new")
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(self.path, ignore_errors=True)
        env = dict(os.environ, WINEPREFIX=str(work), WINEARCH=self.kind, WINEDEBUG="-all",
                   DISPLAY=self.display.name,
                   # No offer to download Mono or Gecko: nothing here needs them.
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        # A window program: a console one would open a console window.
        crash_note = build_tool("crashnote", ["-mwindows"])
        try:
            run_command(["wineboot", "-i"], env=env, timeout=300)
            shutil.copyfile(crash_note, work / "drive_c" / "windows" / "crashnote.exe")
            # A 32-bit program in a 64-bit Windows reads the 32-bit view.
            views = ([], ["/reg:32"]) if self.kind == "win64" else ([],)
            for key, name, kind, data, view in (
                    # Without a window manager a managed window waits about 2 s
                    # for one before it shows.
                    ("HKCU\\Software\\Wine\\X11 Driver", "Managed", "REG_SZ", "N", []),
                    # A crash must end the run, not wait in a dialog.
                    ("HKCU\\Software\\Wine\\WineDbg", "ShowCrashDialog", "REG_DWORD", "0", []),
                    *((AEDEBUG, "Debugger", "REG_SZ", f'"{CRASH_NOTE}" %ld %ld', v) for v in views),
                    *((AEDEBUG, "Auto", "REG_SZ", "1", v) for v in views)):
                run_command(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f", *view],
                     env=env)
            temp = run_command(["wine", "cmd", "/c", "echo", "%TEMP%"], env=env).stdout.decode().strip()
            run_command(["wineserver", "-w"], env=env, timeout=60)   # flushes the registry files
        finally:
            remove_server_dir(work)
        if not re.fullmatch(r"[A-Za-z]:\\.+", temp):
            raise HarnessError(f"unexpected temp folder {temp!r}")
        shared = {}
        for rel in _shared_files(work):
            st = os.stat(work / rel)
            shared[rel] = [st.st_size, st.st_mtime_ns]
        marker = {"wine": wine_version(), "kind": self.kind, "temp": temp,
                  "crash_note": CRASH_NOTE_VERSION,
                  "seconds": round(time.monotonic() - started, 1), "shared": shared}
        (work / "template.json").write_text(json.dumps(marker, indent=0))
        os.rename(work, self.path)

    def clone(self, dest):
        """Copies the template to dest, hard-linking the shared files."""
        for root, dirs, files in os.walk(self.path):
            rel = os.path.relpath(root, self.path)
            target = dest / rel if rel != "." else dest
            target.mkdir(parents=True, exist_ok=True)
            for name in dirs + files:
                src = Path(root) / name
                if src.is_symlink():                  # dosdevices: c: -> ../drive_c, z: -> /
                    os.symlink(os.readlink(src), target / name)
            for name in files:
                src = Path(root) / name
                if src.is_symlink() or name == "template.json":
                    continue
                relname = name if rel == "." else f"{rel}/{name}"
                if relname in self.marker["shared"]:
                    try:
                        os.link(src, target / name)
                        continue
                    except OSError:
                        pass                          # another file system: copy
                shutil.copy2(src, target / name)


def _shared_files(prefix):
    windows = prefix / "drive_c" / "windows"
    for root, _dirs, files in os.walk(windows):
        for name in files:
            path = Path(root) / name
            if path.suffix.lower() in SHARED_SUFFIXES and not path.is_symlink():
                yield str(path.relative_to(prefix))


def remove_server_dir(prefix):
    """Debian's Wine keeps the server socket in a /tmp/wine-XXXXXX folder whose
    name it records in the prefix's 'wineserver' file; a copy must not share
    its template's, and the folder is removed when the prefix is done."""
    note = prefix / "wineserver"
    try:
        name = note.read_text().strip()
    except OSError:
        return
    note.unlink()
    if re.fullmatch(r"wine-[A-Za-z0-9]{6}", name):
        for base in {os.environ.get("TMPDIR") or "/tmp", "/tmp"}:
            shutil.rmtree(Path(base) / name, ignore_errors=True)

