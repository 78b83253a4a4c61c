"""A prefix of one test: a private copy of a template with its own
persistent wineserver. A test sets the Windows version and registry values
it needs, places programs inside drive C (so that their Windows paths, and
with them the stub's message-box captions, are predictable) and runs them:
`Prefix.run` reads every message box, dismisses it and returns the exit
code, the boxes, the crashes and the output."""

import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .boxes import BoxWatcher, Crash
from .build import BUILD_DIR, HarnessError, build_tool, run_command
from .records import read_lines
from .templates import CRASH_NOTE, remove_server_dir
from .winelog import UNHANDLED_LINE

DOWNLOADS = "C:\\Downloads"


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
        run_command(["wineserver", "-p"], env=self.env)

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
        return run_command(["wine", *map(str, args)], env=self.env, timeout=timeout, check=check)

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
            debug="", not_boxes=()):
        """Runs exe (a Windows path) with args, in cwd (a Windows path; by
        default the exe's folder), and returns a RunResult.

        Every message box is recorded with its caption (the window name) and
        text (from +msgbox, or read from the window where the log cut it);
        on_box(box) is called once for each while it is on the screen; then,
        unless dismiss is false, Return is sent to it until it is gone.
        After timeout seconds the program and everything else in the prefix
        is killed and the result says timed_out. Windows whose captions are in
        not_boxes are no boxes: neither recorded nor dismissed."""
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
        watcher = BoxWatcher(self, out_dir / "stderr", on_box, dismiss, not_boxes)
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
            remove_server_dir(self.path)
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

