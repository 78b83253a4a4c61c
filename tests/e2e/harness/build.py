#!/usr/bin/env python3
"""What the end-to-end tests build besides Wine itself: the cross-built
tools of tests/e2e/tools, the products of the win32 build, the authors'
Windows tools of the win64 build, the host's stubpack and stubsim, and
packages made with stubpack; and the one way the harness runs a command.
"""

import os
import subprocess
import tempfile
import threading
from pathlib import Path

E2E_SOURCE = Path(__file__).resolve().parent.parent
SOURCE_ROOT = E2E_SOURCE.parent.parent
BUILD_DIR = Path(os.environ.get("E2E_BUILD_DIR", SOURCE_ROOT / "build" / "e2e"))
TOOLS_SOURCE = E2E_SOURCE / "tools"


class HarnessError(RuntimeError):
    pass


def run_command(cmd, env=None, timeout=120, check=True, cwd=None):
    """Runs cmd to its end. Its output goes through files, not pipes: the
    first Wine program in a prefix starts background services (and
    wineserver -p a daemon) that inherit the output handles and would keep a
    pipe open long after cmd has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise HarnessError(f"{' '.join(map(str, cmd))} took more than {timeout} s")
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(cmd, proc.returncode, out.read(), err.read())
    if check and result.returncode != 0:
        raise HarnessError(f"{' '.join(map(str, cmd))} failed ({result.returncode}):\n"
                           f"{result.stdout.decode(errors='replace')}"
                           f"{result.stderr.decode(errors='replace')}")
    return result


def build_tool(name, extra_flags=(), suffix=".exe"):
    """Cross-builds tests/e2e/tools/<name>.c into build/e2e/tools/<name>.exe
    (or another suffix, .dll with -shared) unless it is newer than its source."""
    source = TOOLS_SOURCE / f"{name}.c"
    exe = BUILD_DIR / "tools" / f"{name}{suffix}"
    if exe.exists() and exe.stat().st_mtime >= source.stat().st_mtime:
        return exe
    exe.parent.mkdir(parents=True, exist_ok=True)
    # Per thread as well: the templates of both kinds are made side by side
    # in one process, and each builds the tools it names.
    partial = exe.with_suffix(f".{os.getpid()}.{threading.get_ident()}.tmp")
    run_command(["i686-w64-mingw32-gcc", "-Os", "-s", "-Wall", "-Wextra", str(source),
          "-o", str(partial), *extra_flags])
    os.replace(partial, exe)
    return exe


def _product(env_var, default, build):
    """$env_var, else the default path; missing, it is an error naming the
    command (build) that makes it, not a reason to skip."""
    path = Path(os.environ.get(env_var) or default)
    if not path.is_file():
        raise HarnessError(f"{path} is missing: build it with '{build}'")
    return path


def built_exe(name, env_var):
    """A product of the win32 build: $env_var, else build/win32/<name>.
    Missing, it is an error, not a reason to skip: the end-to-end tests are
    the only ones that run the real exe."""
    return _product(env_var, SOURCE_ROOT / "build" / "win32" / name,
                    "cmake --preset win32 && cmake --build --preset win32")


def windows_tool(name, env_var):
    """An authors' tool for Windows, of the win64 build: $env_var, else
    build/win64/<name>. Missing, it is an error, as for built_exe."""
    return _product(env_var, SOURCE_ROOT / "build" / "win64" / name,
                    "cmake --preset win64 && cmake --build --preset win64")


def host_tool(name, env_var):
    """A host program of tools/: $env_var (set by the CTest registration to
    the target it builds), else the host preset's build."""
    return _product(env_var, SOURCE_ROOT / "build" / "host" / "tools" / name / name,
                    f"cmake --preset host && cmake --build --preset host --target {name}")


def stubpack_exe():
    """The host's package builder."""
    return host_tool("stubpack", "STUBPACK")


def stubsim_exe():
    """The host's simulator of a run."""
    return host_tool("stubsim", "STUBSIM")


def make_package(output, *options, installer32=None, installer64=None, stub=None):
    """Runs stubpack: the stub (Stub32.exe by default) with the installers
    and the further stubpack options given; returns output as a Path."""
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    cmd = [stubpack_exe(), "--stub", stub or built_exe("Stub32.exe", "STUB32_EXE")]
    if installer32 is not None:
        cmd += ["--installer32", installer32]
    if installer64 is not None:
        cmd += ["--installer64", installer64]
    run_command([*map(str, cmd), *map(str, options), "-o", str(output)])
    return output


def describe_package(path):
    """The record fields of a package as stubpack --describe gives them:
    name -> int for numbers, str for the rest (comments dropped)."""
    fields = {}
    for line in run_command([str(stubpack_exe()), "--describe", str(path)]).stdout.decode().splitlines():
        name, sep, value = line.partition(" = ")
        if not sep:
            continue
        value = value.split("  #", 1)[0].strip()
        try:
            fields[name] = int(value, 0)
        except ValueError:
            fields[name] = value
    return fields


def marked_copy(source, marker, output):
    """A copy of the program source with marker appended: Windows ignores
    bytes after the last section, so the copy runs as the original does,
    and a test tells two such copies apart by their last bytes."""
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(Path(source).read_bytes() + marker)
    return output
