#!/usr/bin/env python3
"""Runs Windows programs under Wine in a virtual X display, for the
end-to-end tests and the demo.

One `WineHost` per test process owns one Xvfb display and the template
prefixes (a 32-bit and a 64-bit Windows, made once under build/e2e/ and kept
across test runs). Each test takes a `Prefix`, a private copy of a template
with its own persistent wineserver, sets the Windows version and registry
values it needs, places programs inside drive C (so their Windows paths, and
with them the stub's message-box captions, are predictable) and runs them:
`Prefix.run` reads every message box (caption and text), dismisses it with
the Return key and returns the exit code, the boxes and the output.

Standard library only: it runs under Debian's own python3.
"""

import atexit
import dataclasses
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from pathlib import Path

# Building and reading what the tests need is e2ebuild's; its names are
# offered here too, so that a test imports one module.
from e2ebuild import (BUILD_DIR, HERE, SOURCE_ROOT, TOOLS_SOURCE, HarnessError, _run,  # noqa: F401
                      build_tool, built_exe, describe_package, host_tool, make_package,
                      marked_copy, read_lines, read_probe, stubpack_exe, stubsim_exe,
                      wait_until, windows_tool)

KINDS = ("win32", "win64")
DOWNLOADS = "C:\\Downloads"

# The stub's four fixed texts, as a user sees them.
DAMAGED_PACKAGE = ("An error occurred while trying to read the setup package.  "
                   "It has most likely been damaged.  "
                   "Please obtain a new copy from the vendor.")
TRUNCATED_PACKAGE = ("The setup package has been truncated.  "
                     "You most likely have an incomplete download.  "
                     "Try downloading it again.")
TEMP_COPY_FAILED = (
    "An error occurred while trying to create a temporary copy of the setup package.  "
    "Please make sure that you have sufficient access rights to this computer to install "
    "software and that the Windows TEMP folder can be written to.  "
    "You can make this installer use a different folder for its temporary files using the "
    "/temp command line parameter followed by the path to a folder you can write to and run "
    "applications from.")
LAUNCH_FAILED = (
    "The temporary copy of the setup package could not be executed.  "
    "Your system may have a software restriction policy in place that blocks executables in "
    "the temporary files folder.  "
    "You can make this installer use a different folder for its temporary files using the "
    "/temp command line parameter followed by the path to a folder you can write to and run "
    "applications from.")

# Files that Wine installs under C:\windows and that no test writes: a
# prefix copy shares them with its template through hard links instead of
# copying 0.5 to 1.3 GB per test. Wine opens files for writing even when
# they are read-only, so a write through such a link would change the
# template for every later test; `Prefix.close` checks that none happened.
SHARED_SUFFIXES = frozenset(
    ".dll .exe .drv .sys .ocx .cpl .acm .tlb .nls .vxd .ax .ds .tsp .mui"
    " .ttf .ttc .fon .manifest".split())

# MSGBOX_OnInit logs the text through debugstr_w, which stops after about
# 290 characters and then closes the quotes and appends "...".
# A line starts with the thread id, after the process id and a time stamp
# when WINEDEBUG asks for +pid or +timestamp.
TRACE_LINE = re.compile(r'^(?:[0-9a-fA-F.]+:)*trace:msgbox:MSGBOX_OnInit (L".*)$', re.M)

# What Wine writes to a crashing program's standard error, whatever WINEDEBUG says.
UNHANDLED_LINE = re.compile(r"^wine: Unhandled .*$", re.M)

# A crash does not start Wine's debugger, whose windows would look like
# message boxes to the watcher: each template names tools/crashnote.exe,
# placed here, as the debugger; it notes the program in crashes.log beside
# itself. CRASH_NOTE_VERSION goes into the template's marker.
CRASH_NOTE = "C:\\windows\\crashnote.exe"
CRASH_NOTE_VERSION = 2
AEDEBUG = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"

# Wine's own debugger: a window of its means a crash (in a prefix made
# without the note), never a box. A console window (conhost.exe, opened for a
# console program) is never a box either; it means a crash when the debugger
# has titled it.
DEBUGGER_PROGRAM = "winedbg.exe"
CONSOLE_PROGRAM = "conhost.exe"
DEBUGGER_TITLE = "Wine Debugger"


# The copy's own folder: 16 hexadecimal digits drawn at random for each run.
OWN_FOLDER = re.compile(r"\\[0-9A-F]{16}(?=\\)")


def without_own_folder(text):
    """text with the first of the copy's own folders in it taken out: the
    path or command line as it would read with the copy in the folder above."""
    return OWN_FOLDER.sub("", text, count=1)


def own_folder_of(path):
    """The copy's own folder in a path, or None."""
    match = OWN_FOLDER.search(path)
    return path[:match.end()] if match else None


@dataclasses.dataclass
class Box:
    caption: str
    text: str


@dataclasses.dataclass
class Crash:
    program: str               # the Windows path of the program that crashed
    pid: int                   # its Windows process id


@dataclasses.dataclass
class RunResult:
    exit_code: int | None      # low 8 bits, as wine passes them; None after a timeout,
                               # negative if the wine loader itself died of a signal
    boxes: list                # of Box, in the order they appeared
    stdout: str
    stderr: str
    timed_out: bool
    seconds: float
    crashes: list = dataclasses.field(default_factory=list)   # of Crash, in the prefix

    def describe(self):
        lines = [f"exit code {self.exit_code}" + (" (timed out)" if self.timed_out else "")]
        for crash in self.crashes:
            lines.append(f"CRASH of {crash.program} (process {crash.pid})")
        lines += [m.group(0) for m in UNHANDLED_LINE.finditer(self.stderr)]
        for box in self.boxes:
            lines.append(f"box {box.caption!r}: {box.text!r}")
        return "\n".join(lines)


# --- Wine's escaped strings ------------------------------------------------

_SIMPLE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def unescape_debugstr(literal):
    """Decodes a debugstr_w literal, L"..." with \\n \\r \\t \\" \\\\ and \\XXXX
    (four hex digits for every other code unit below 32 or above 126), into
    a str. Returns (text, truncated)."""
    if not literal.startswith('L"'):
        raise HarnessError(f"not a wide-string literal: {literal!r}")
    units = []
    i = 2
    while True:
        if i >= len(literal):
            raise HarnessError(f"unterminated literal: {literal!r}")
        c = literal[i]
        if c == '"':
            break
        if c != "\\":
            units.append(ord(c))
            i += 1
            continue
        e = literal[i + 1:i + 2]
        if e in _SIMPLE_ESCAPES:
            units.append(ord(_SIMPLE_ESCAPES[e]))
            i += 2
        elif e == "x":          # debugstr_a's form, in case a narrow string turns up
            units.append(int(literal[i + 2:i + 4], 16))
            i += 4
        else:
            units.append(int(literal[i + 1:i + 5], 16))
            i += 5
    truncated = literal[i + 1:].startswith("...")
    raw = b"".join(u.to_bytes(2, "little") for u in units)
    return raw.decode("utf-16-le", "surrogatepass"), truncated


# shell32's trace of every ShellExecuteEx call (WINEDEBUG +exec).
EXEC_TRACE = re.compile(r'trace:exec:SHELL_execute mask=0x[0-9a-f]+ .*?verb=(?:L"([^"]*)"|\(null\))')


def shell_verbs(stderr):
    """The verbs of the ShellExecuteEx calls that +exec logged, in order
    ("" for none)."""
    return [m.group(1) or "" for m in EXEC_TRACE.finditer(stderr)]


def msgbox_traces(stderr):
    """The box texts logged by +msgbox, in order, as (text, truncated)."""
    return [unescape_debugstr(m.group(1).rstrip("\r")) for m in TRACE_LINE.finditer(stderr)]


# --- small helpers ---------------------------------------------------------

def wine_version():
    return _run(["wine", "--version"]).stdout.decode().strip()


def _process_prefix(pid, cache):
    """The WINEPREFIX that process pid was started with, or None."""
    if pid not in cache:
        try:
            environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            return None       # gone already; ask again next time
        cache[pid] = next((e[len(b"WINEPREFIX="):].decode(errors="surrogateescape")
                           for e in environ if e.startswith(b"WINEPREFIX=")), None)
    return cache[pid]


def _program_name(pid):
    """The file name of the program that Linux process pid runs, lower case."""
    try:
        program = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
    except OSError:
        return ""
    return program.decode(errors="replace").replace("\\", "/").rsplit("/", 1)[-1].lower()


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

    def screenshot(self, path):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        _run(["import", "-display", self.name, "-window", "root", str(path)])
        return path


# --- templates -------------------------------------------------------------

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
            _run(["wineboot", "-i"], env=env, timeout=300)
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
                _run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f", *view],
                     env=env)
            temp = _run(["wine", "cmd", "/c", "echo", "%TEMP%"], env=env).stdout.decode().strip()
            _run(["wineserver", "-w"], env=env, timeout=60)   # flushes the registry files
        finally:
            _remove_server_dir(work)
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


def _remove_server_dir(prefix):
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


# --- the host --------------------------------------------------------------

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

    def screenshot(self, path):
        return self.display.screenshot(path)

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
                _remove_server_dir(prefix)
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


# --- a prefix of one test --------------------------------------------------

_UNKNOWN = object()


class Prefix:
    """A private copy of a template with its own persistent wineserver."""

    def __init__(self, host, template):
        self.host = host
        self.template = template
        self.kind = template.kind
        self.path = Path(tempfile.mkdtemp(prefix=f"{self.kind}-", dir=host.runs_dir))
        try:
            template.clone(self.path)
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise
        self.temp_windows = template.marker["temp"]
        self.env = dict(os.environ, WINEPREFIX=str(self.path), DISPLAY=host.display.name,
                        WINEDEBUG="-all")
        self.env.pop("WINEARCH", None)
        self.env.pop("WINESERVER", None)
        self._windows_version = _UNKNOWN      # as the template left it
        self._closed = False

    def start(self):
        """Starts the prefix's persistent wineserver: with one waiting, a
        small program runs in a few hundredths of a second, not half a one."""
        _run(["wineserver", "-p"], env=self.env)

    # paths

    @property
    def drive_c(self):
        return self.path / "drive_c"

    def to_windows(self, linux_path):
        """C:\\... for a path inside drive_c, Z:\\... for any other."""
        p = Path(os.path.abspath(linux_path))
        try:
            rel = p.relative_to(self.drive_c)
            return "C:\\" + "\\".join(rel.parts)
        except ValueError:
            return "Z:" + str(p).replace("/", "\\")

    def to_linux(self, windows_path):
        """The Linux path of a drive-letter path, matching each existing
        component without regard to case as Windows does."""
        m = re.fullmatch(r"([A-Za-z]):(\\.*)?", windows_path)
        if not m:
            raise HarnessError(f"not a drive-letter path: {windows_path!r}")
        drive = self.path / "dosdevices" / (m.group(1).lower() + ":")
        if not drive.exists():
            raise HarnessError(f"drive {m.group(1)}: is not mapped")
        path = Path(os.path.realpath(drive))
        for part in [p for p in (m.group(2) or "").split("\\") if p]:
            exact = path / part
            if not exact.exists() and path.is_dir():
                exact = next((c for c in path.iterdir() if c.name.lower() == part.lower()), exact)
            path = exact
        return path

    @property
    def temp_dir(self):
        return self.to_linux(self.temp_windows)

    def temp_files(self):
        """Files and folders in the Windows temp folder, relative and sorted."""
        root = self.temp_dir
        return sorted(str(p.relative_to(root)) for p in root.rglob("*"))

    def place(self, source, windows_path=DOWNLOADS + "\\setup.exe"):
        """Copies a file into the prefix; returns its Windows path."""
        target = self.to_linux(windows_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)
        return windows_path

    # registry and version

    def wine(self, *args, timeout=60, check=True):
        return _run(["wine", *map(str, args)], env=self.env, timeout=timeout, check=check)

    def reg_add(self, key, name, data, kind="REG_SZ"):
        self.wine("reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f")

    def reg_delete(self, key, name):
        self.wine("reg", "delete", key, "/v", name, "/f", check=False)

    def set_windows_version(self, version):
        """win95 ... win10 as Wine spells them (win11 is refused: set win10
        and CurrentBuildNumber 22000 instead). None removes the setting, so
        that Wine takes the version from HKLM's CurrentVersion values. The
        last value set is remembered and not set again."""
        if self._windows_version == version:
            return
        self._windows_version = _UNKNOWN      # if the call below fails
        if version is None:
            self.reg_delete("HKCU\\Software\\Wine", "Version")
        else:
            self.reg_add("HKCU\\Software\\Wine", "Version", version)
        self._windows_version = version

    def reg_import(self, values):
        """Sets many registry values with one Wine start: values maps a key
        (HKLM\\... or HKCU\\...) to {name: data}, data a str (REG_SZ), an
        int (REG_DWORD) or None (the value is removed)."""
        roots = {"HKLM": "HKEY_LOCAL_MACHINE", "HKCU": "HKEY_CURRENT_USER"}
        lines = ["REGEDIT4", ""]
        for key, entries in values.items():
            root, _, rest = key.partition("\\")
            lines.append(f"[{roots.get(root, root)}\\{rest}]")
            for name, data in entries.items():
                quoted = '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
                if data is None:
                    lines.append(f"{quoted}=-")
                elif isinstance(data, int):
                    lines.append(f"{quoted}=dword:{data:08x}")
                else:
                    lines.append(quoted + '="' + data.replace("\\", "\\\\").replace('"', '\\"') + '"')
            lines.append("")
        # Beside the prefix, not in it: nothing a test looks at sees the file.
        fd, name = tempfile.mkstemp(suffix=".reg", dir=self.host.runs_dir)
        with os.fdopen(fd, "w", encoding="cp1252", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        try:
            self.wine("reg", "import", self.to_windows(name))
        finally:
            os.unlink(name)

    # folders and the probe's records

    def listing(self, windows_folder):
        """Everything under a folder, relative and sorted; [] if it is missing."""
        root = self.to_linux(windows_folder)
        if not root.is_dir():
            return []
        return sorted(str(p.relative_to(root)) for p in root.rglob("*"))

    def remove_new(self, windows_folder, before):
        """Removes what was added under a folder since listing() gave before."""
        root = self.to_linux(windows_folder)
        keep = set(before)
        for rel in reversed(self.listing(windows_folder)):
            if rel in keep:
                continue
            path = root / rel
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path, ignore_errors=True)
            else:
                path.unlink(missing_ok=True)

    def probe_record(self, name):
        """A fresh record file for the probe, under C:\\records (outside the
        temp and download folders): its Linux path, to pass to probe_env and
        read_probe."""
        path = self.drive_c / "records" / f"{name}.txt"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
        return path

    def probe_env(self, record, **settings):
        """The environment that makes the probe write to record; settings
        such as PROBE_EXIT=7 are added as they are."""
        return {"PROBE_OUT": self.to_windows(record), **{k: str(v) for k, v in settings.items()}}

    def plant_dll(self, name, folder):
        """Plants the stand-in DLL (tools/planteddll.c) as folder\\name, with
        Wine set to prefer a native one, as Windows looks beside a program
        first for a DLL that is not a known DLL. A control program there that
        loads name by name shows that such a load takes the planted copy.
        Returns the mark file the stand-in appends to, emptied, and the
        environment for the run under test."""
        self.place(build_tool("planteddll", ["-shared"], suffix=".dll"), folder + "\\" + name)
        mark = self.probe_record("planted-" + name)
        settings = {"PLANTED_MARK": self.to_windows(mark),
                    "WINEDLLOVERRIDES": name.rsplit(".", 1)[0] + "=n,b"}
        loader = self.place(build_tool("loadbyname", ["-mwindows"]),
                            folder + "\\loadbyname.exe")
        control = self.run(loader, [name], env=settings)
        if control.exit_code != 0 or read_lines(mark) != [loader]:
            raise HarnessError(f"a load of {name} by name did not take the planted copy: "
                               + control.describe())
        mark.unlink()
        return mark, settings

    # running programs

    def run(self, exe, args=(), cwd=None, env=None, timeout=30.0, on_box=None, dismiss=True,
            debug=""):
        """Runs exe (a Windows path) with args, in cwd (a Windows path; by
        default the exe's folder), and returns a RunResult.

        Every message box is recorded with its caption (the window name) and
        text (from +msgbox, or read from the window where the log cut it);
        on_box(box) is called once for each while it is on the screen; then,
        unless dismiss is false, Return is sent to it until it is gone.
        After timeout seconds the program and everything else in the prefix
        is killed and the result says timed_out."""
        if isinstance(exe, Path):
            exe = self.to_windows(exe)
        if cwd is None:
            cwd = exe.rsplit("\\", 1)[0] + "\\" if "\\" in exe else "C:\\"
        out_dir = Path(tempfile.mkdtemp(prefix="out-", dir=self.host.runs_dir))
        crashes_before = len(self.crashes())
        run_env = dict(self.env, WINEDEBUG="-all,+msgbox" + ("," + debug if debug else ""))
        run_env.update(env or {})
        started = time.monotonic()
        with open(out_dir / "stdout", "wb") as out, open(out_dir / "stderr", "wb") as err:
            proc = subprocess.Popen(["wine", exe, *map(str, args)], cwd=self.to_linux(cwd),
                                    env=run_env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, start_new_session=True)
        watcher = _BoxWatcher(self, out_dir / "stderr", on_box, dismiss)
        timed_out = False
        try:
            while proc.poll() is None:
                if time.monotonic() - started > timeout:
                    timed_out = True
                    break
                watcher.poll()
                time.sleep(0.05)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                self.kill_all()
        stderr = (out_dir / "stderr").read_bytes().decode("utf-8", "replace")
        stdout = (out_dir / "stdout").read_bytes().decode("utf-8", "replace")
        shutil.rmtree(out_dir, ignore_errors=True)
        boxes = watcher.finish(stderr)
        code = proc.returncode
        if timed_out:
            code = None
        elif code >= 0:
            code &= 0xFF                   # a wine loader killed by a signal stays negative
        crashes = self.crashes()[crashes_before:] + watcher.debugger_windows
        return RunResult(code, boxes, stdout, stderr, timed_out, time.monotonic() - started,
                         crashes)

    def crashes(self):
        """Every crash in this prefix so far, oldest first, as crashnote.exe
        noted them. Only whole lines: a note may be on its way."""
        try:
            data = self.to_linux(CRASH_NOTE).with_name("crashes.log").read_bytes()
        except FileNotFoundError:
            return []
        crashes = []
        for line in data.decode("ascii", "replace").split("\n")[:-1]:
            pid, _, path = line.strip().partition(" ")
            program = "(unknown)" if path in ("", "-") else bytes.fromhex(path).decode("utf-8", "replace")
            crashes.append(Crash(program, int(pid) if pid.isdigit() else -1))
        return crashes

    def read_boxes(self):
        """(caption, text) of every message box on this prefix's desktop, read
        from the windows themselves by a Windows program of ours."""
        # Run from its place under build/ (drive Z:), so that it leaves
        # nothing in the prefix that a test might see.
        out = self.wine(self.to_windows(build_tool("boxtext")), timeout=20).stdout.decode()
        boxes = []
        for line in out.splitlines():
            fields = line.split(" ")
            if len(fields) == 2:
                caption, text = (b"" if f == "-" else bytes.fromhex(f) for f in fields)
                boxes.append(Box(caption.decode("utf-8", "replace"), text.decode("utf-8", "replace")))
        return boxes

    def kill_all(self):
        """Ends every Windows process of this prefix and its wineserver."""
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        self._wait_server_gone()
        self.start()

    def _wait_server_gone(self):
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)

    def close(self):
        """Stops the wineserver, removes the copy (kept with E2E_KEEP=1, for a
        look after a failure) and fails loudly if a test wrote into a file
        it shares with the template."""
        if self._closed:
            return
        self._closed = True
        try:
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
            self._wait_server_gone()
        finally:
            _remove_server_dir(self.path)
            if os.environ.get("E2E_KEEP"):
                kept = BUILD_DIR / "kept" / self.path.name
                kept.parent.mkdir(parents=True, exist_ok=True)
                os.rename(self.path, kept)
                print(f"kept prefix {kept}", file=sys.stderr)
            else:
                shutil.rmtree(self.path, ignore_errors=True)
        changed = self.template.changed_shared_files()
        if changed:
            raise HarnessError(f"a run wrote into files shared with the template "
                               f"{self.template.path} ({', '.join(changed[:5])}); "
                               f"it is rebuilt on the next test run")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@dataclasses.dataclass
class _Window:
    seen: float
    box: Box = None
    last_key: float = float("-inf")
    last_focus: float = float("-inf")


class _BoxWatcher:
    """Finds this prefix's visible windows while a program runs, takes each
    new one for a message box, and dismisses it with Return.

    The key goes through XTEST to the focused window, and only while the box
    holds the focus: a key sent straight to a window (XSendEvent) is often
    lost while the box is new, and one that arrives late makes Wine press
    Return again in the next box, which then closes before anyone sees it.
    A box that still shows a second after its key gets another."""

    RESEND = 1.0
    FOCUS_WAIT = 1.0

    def __init__(self, prefix, stderr_path, on_box, dismiss):
        self.prefix = prefix
        self.stderr_path = stderr_path
        self.on_box = on_box
        self.dismiss = dismiss
        self.boxes = []            # Box, in order of appearance
        self.windows = {}          # X window id -> _Window
        self.pids = {}             # X window id -> pid, or None
        self.prefixes = {}         # pid -> WINEPREFIX
        self.debugger = set()      # X window ids of Wine's debugger
        self.programs = {}         # X window id -> program name of its process
        self.debugger_windows = [] # Crash, for each of them

    def _xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.prefix.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)

    def _own_windows(self):
        found = self._xdotool("search", "--onlyvisible", "--name", "").stdout.split()
        own = []
        for w in (x.decode() for x in found):
            if self.pids.get(w) is None:     # Wine may set _NET_WM_PID after mapping
                pid = self._xdotool("getwindowpid", w).stdout.strip()
                self.pids[w] = int(pid) if pid.isdigit() else None
            pid = self.pids[w]
            if pid is None or _process_prefix(pid, self.prefixes) != str(self.prefix.path) \
                    or w in self.debugger:
                continue
            if w not in self.windows:
                program = self.programs.setdefault(w, _program_name(pid))
                if program in (DEBUGGER_PROGRAM, CONSOLE_PROGRAM):
                    # Never a box. The console's title may come later: asked
                    # on each poll until it is the debugger's.
                    name = self._xdotool("getwindowname", w).stdout.strip().decode(errors="replace")
                    if program == DEBUGGER_PROGRAM or name == DEBUGGER_TITLE:
                        self.debugger.add(w)
                        self.debugger_windows.append(
                            Crash(f"(unknown: Wine's debugger showed a window {name!r})", -1))
                    continue
            own.append(w)
        return own

    def poll(self):
        own = self._own_windows()
        if not own:
            return
        focus = self._xdotool("getwindowfocus").stdout.strip().decode()
        now = time.monotonic()
        for w in own:
            state = self.windows.setdefault(w, _Window(now))
            focused = focus == w
            if state.box is None and (focused or now - state.seen > self.FOCUS_WAIT):
                # The caption is set during WM_INITDIALOG, after the window
                # exists; by the time the box has the focus it is there.
                name = self._xdotool("getwindowname", w).stdout.rstrip(b"\n")
                state.box = Box(name.decode("utf-8", "replace"), None)
                self._fill_text(state.box, len(self.boxes))
                self.boxes.append(state.box)
                if self.on_box:
                    self.on_box(state.box)
                    now = time.monotonic()
            if not self.dismiss or state.box is None:
                continue
            if focused:
                if now - state.last_key >= self.RESEND:
                    self._xdotool("key", "Return")
                    state.last_key = now
            elif now - state.last_focus >= self.FOCUS_WAIT and now - state.seen > self.FOCUS_WAIT:
                self._xdotool("windowfocus", w)
                state.last_focus = now

    def _fill_text(self, box, index):
        # The trace is written in WM_INITDIALOG, before the box shows.
        deadline = time.monotonic() + 2
        while True:
            traces = msgbox_traces(self.stderr_path.read_bytes().decode("utf-8", "replace"))
            if len(traces) > index or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if len(traces) > index and not traces[index][1]:
            box.text = traces[index][0]
            return
        prefix_text = traces[index][0] if len(traces) > index else ""
        for candidate in self.prefix.read_boxes():
            if candidate.caption == box.caption and candidate.text.startswith(prefix_text):
                box.text = candidate.text
                return

    def finish(self, stderr):
        traces = msgbox_traces(stderr)
        for i, box in enumerate(self.boxes):
            if box.text is None and i < len(traces):
                box.text = traces[i][0] + ("..." if traces[i][1] else "")
        # A box that the log names but that never showed (no display, say)
        # still counts, without a caption.
        for text, truncated in traces[len(self.boxes):]:
            self.boxes.append(Box(None, text + ("..." if truncated else "")))
        return self.boxes


class WineTestCase(unittest.TestCase):
    """A test case whose prefixes come from the process's shared host and
    are closed when the test ends, passed or not."""

    def new_prefix(self, kind="win32"):
        prefix = shared().new_prefix(kind)
        self.addCleanup(prefix.close)
        return prefix

    def assertBoxes(self, result, expected):
        """The run showed exactly these (caption, text) boxes, in order, and
        nothing crashed in its prefix meanwhile."""
        self.assertEqual(result.crashes, [], result.describe())
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual([(b.caption, b.text) for b in result.boxes], list(expected),
                         result.describe())


class SharedPrefixTestCase(WineTestCase):
    """Cases that share one prefix of each kind in PREFIX_KINDS for the
    whole class, since a prefix copy and its first Wine start cost more
    than most runs. A case takes its prefix with prefix(); whatever it
    adds to the temp and download folders is removed when it ends, so the
    cases stay independent of their order."""

    PREFIX_KINDS = ("win32",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._prefixes = {}
        cls._packages = Path(tempfile.mkdtemp(prefix=f"packages-{cls.__name__}-",
                                              dir=shared().runs_dir))
        try:
            for kind in cls.PREFIX_KINDS:
                cls._prefixes[kind] = shared().new_prefix(kind)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        errors = []
        for prefix in cls._prefixes.values():
            try:
                prefix.close()
            except HarnessError as e:
                errors.append(e)
        cls._prefixes = {}
        shutil.rmtree(cls._packages, ignore_errors=True)
        super().tearDownClass()
        if errors:
            raise errors[0]

    def prefix(self, kind="win32", folders=(DOWNLOADS,)):
        """The class's prefix of that kind; the temp folder and folders are
        put back as they are now when the case ends."""
        prefix = self._prefixes[kind]
        for folder in (prefix.temp_windows, *folders):
            self.addCleanup(prefix.remove_new, folder, prefix.listing(folder))
        return prefix

    def package(self, name, *options, **installers):
        """A package built by make_package into the class's own folder;
        built once for each name and set of options and installers."""
        key = repr((options, sorted(installers.items()))).encode()
        path = self._packages / f"{name}-{zlib.crc32(key):08x}.exe"
        if not path.exists():
            make_package(path, *options, **installers)
        return path

    def assertProbeRan(self, result, record):
        """The run showed no box, exited 0 and the probe recorded exactly
        one start that ended; returns that record."""
        self.assertBoxes(result, [])
        self.assertEqual(result.exit_code, 0, result.describe())
        records = read_probe(record)
        self.assertEqual(len(records), 1, records)
        self.assertIn("ended", records[0], records)
        return records[0]
