#!/usr/bin/env python3
"""The tools as authors get them: the release build installed with
`cmake --install`, the CMake package used by the sample project of
tests/package-project against that fresh prefix, and the archives of
scripts/release.sh, made twice to the same bytes.

It reads build/release, build/win32 and build/win64 (scripts/test.sh builds
them first)."""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
RELEASE_BUILD = Path(os.environ.get("RELEASE_BUILD", ROOT / "build" / "release"))
WIN32_BUILD = Path(os.environ.get("WIN32_BUILD", ROOT / "build" / "win32"))
WIN64_BUILD = Path(os.environ.get("WIN64_BUILD", ROOT / "build" / "win64"))
STUB = WIN32_BUILD / "Stub32.exe"
PROBE = WIN32_BUILD / "probe.exe"
SCRATCH = ROOT / "build" / "release-tests"
VERSION = re.search(r"project\(Stub32Launcher VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]

INSTALLED = ["bin/stubpack", "bin/stubsim", "lib/cmake/Stub32/Stub32Config.cmake",
             "lib/cmake/Stub32/Stub32ConfigVersion.cmake", "share/stub32/Stub32.exe"]


STUBSIM = RELEASE_BUILD / "tools" / "stubsim" / "stubsim"


class ZerosPackageCase(unittest.TestCase):
    """Tests of one package of the build's stubpack, made once in a scratch
    folder of the class's own, whose installer is the probe program with
    zeros behind it, `installer_mib` MiB in all: large when unpacked, almost
    nothing packed."""
    installer_mib = 128

    @classmethod
    def setUpClass(cls):
        SCRATCH.mkdir(parents=True, exist_ok=True)
        cls.folder = Path(tempfile.mkdtemp(prefix=cls.__name__ + "-", dir=SCRATCH))
        installer = cls.folder / "setup.exe"
        with open(installer, "wb") as f:
            f.write(PROBE.read_bytes())
            f.truncate(cls.installer_mib * 1024 * 1024)
        cls.package = cls.folder / "package.exe"
        run([RELEASE_BUILD / "tools" / "stubpack" / "stubpack", "--stub", STUB, "--installer32",
             installer, "--no64-allowed", "--preset", "0", "-o", cls.package])
        installer.unlink()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)


def run(cmd, cwd=None, env=None, check=True):
    result = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True,
                            check=False, stdin=subprocess.DEVNULL)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file())


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def scratch(test, name):
    SCRATCH.mkdir(parents=True, exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=SCRATCH))
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


def install(test):
    prefix = scratch(test, "prefix") / "stub32"
    run(["cmake", "--install", RELEASE_BUILD, "--prefix", prefix])
    return prefix


class InstalledTree(unittest.TestCase):

    def setUp(self):
        for needed in (RELEASE_BUILD / "cmake_install.cmake", STUB, PROBE):
            if not needed.exists():
                self.fail(f"{needed} is missing: build the win32 and the release presets")
        self.prefix = install(self)

    def test_install_holds_the_tools_the_stub_and_the_package(self):
        self.assertEqual(files_under(self.prefix), INSTALLED)
        self.assertEqual((self.prefix / "share/stub32/Stub32.exe").read_bytes(), STUB.read_bytes())

    def test_tools_are_the_release_build(self):
        for tool in ("stubpack", "stubsim"):
            with self.subTest(tool):
                needed = run(["readelf", "-d", self.prefix / "bin" / tool]).stdout
                libraries = re.findall(r"\(NEEDED\).*\[(.*)\]", needed)
                # liblzma and the C++ library inside, no sanitizer run-time.
                self.assertFalse([lib for lib in libraries
                                  if re.match(r"lib(lzma|asan|ubsan|stdc\+\+)", lib)], libraries)
                symbols = run(["nm", "-D", self.prefix / "bin" / tool]).stdout
                self.assertNotIn("__asan", symbols)

    def test_windows_tools_are_64_bit_static_and_carry_no_time_stamp(self):
        # Two builds of the same source give the same bytes only without the
        # link time; and the zip's exes must run without mingw's DLLs. They
        # are x64 programs: a 32-bit one runs out of address space for
        # installers that the stub runs.
        for tool in ("stubpack.exe", "stubsim.exe"):
            with self.subTest(tool):
                image = (WIN64_BUILD / tool).read_bytes()
                pe = struct.unpack_from("<I", image, 0x3C)[0]
                self.assertEqual(image[pe:pe + 4], b"PE\0\0")
                self.assertEqual(struct.unpack_from("<H", image, pe + 4)[0], 0x8664, "Machine")
                self.assertEqual(struct.unpack_from("<I", image, pe + 8)[0], 0, "TimeDateStamp")
                dlls = run(["x86_64-w64-mingw32-objdump", "-p", WIN64_BUILD / tool]).stdout
                names = {n.lower() for n in re.findall(r"DLL Name: (\S+)", dlls)}
                self.assertFalse({n for n in names if n.startswith(("libstdc++", "libgcc", "libwinpthread", "liblzma"))},
                                 names)

    def test_version_names_the_installed_stub_and_its_sha256(self):
        for tool in ("stubpack", "stubsim"):
            with self.subTest(tool):
                out = run([self.prefix / "bin" / tool, "--version"]).stdout.splitlines()
                self.assertEqual(out, [f"{tool} {VERSION}",
                                       f"stub: {self.prefix / 'share/stub32/Stub32.exe'}",
                                       f"stub SHA-256: {sha256(STUB)}"])

    def test_installed_stubpack_packs_its_own_stub(self):
        # Moved elsewhere, the tree still finds its stub: it looks beside itself.
        moved = scratch(self, "moved") / "elsewhere"
        shutil.copytree(self.prefix, moved, symlinks=True)
        work = scratch(self, "work")
        options = ["--installer32", PROBE, "--windows", "winxp,win10", "--file-version", "2.4.1"]
        run([moved / "bin/stubpack", *options, "-o", "installed.exe"], cwd=work)
        run([self.prefix / "bin/stubpack", "--stub", STUB, *options, "-o", "given.exe"], cwd=work)
        self.assertEqual((work / "installed.exe").read_bytes(), (work / "given.exe").read_bytes())
        sim = run([moved / "bin/stubsim", work / "installed.exe"], check=False)
        self.assertEqual(sim.returncode, 0, sim.stdout + sim.stderr)

    def test_without_an_installed_stub_it_asks_for_one(self):
        alone = scratch(self, "alone")
        shutil.copy(self.prefix / "bin/stubpack", alone)
        version = run([alone / "stubpack", "--version"]).stdout
        self.assertIn("stub: none installed", version)
        packed = run([alone / "stubpack", "--installer32", PROBE, "-o", alone / "x.exe"], check=False)
        self.assertEqual((packed.returncode, packed.stderr), (2, "stubpack: no --stub given\n"))


def as_x64(program):
    """The probe with the machine field of an x64 program: what stubpack and
    the simulation look at to tell a 64-bit installer."""
    pe = int.from_bytes(program[0x3C:0x40], "little")
    return program[:pe + 4] + (0x8664).to_bytes(2, "little") + program[pe + 6:]


class SampleProject(unittest.TestCase):
    """tests/package-project: find_package(Stub32) and stub32_add_package."""

    def setUp(self):
        self.prefix = install(self)
        self.work = scratch(self, "sample")
        self.inputs = self.work / "inputs"
        self.inputs.mkdir()
        shutil.copy(PROBE, self.inputs / "setup32.exe")
        (self.inputs / "setup64.exe").write_bytes(as_x64(PROBE.read_bytes()) + b"64" * 500)
        # A copy of the project, so that a changed input changes nothing in the tree.
        self.source = self.work / "source"
        shutil.copytree(ROOT / "tests" / "package-project", self.source)
        self.build = self.work / "build"
        run(["cmake", "-S", self.source, "-B", self.build, f"-DCMAKE_PREFIX_PATH={self.prefix}",
             f"-DEDITOR_INSTALLER32={self.inputs / 'setup32.exe'}",
             f"-DEDITOR_INSTALLER64={self.inputs / 'setup64.exe'}"])

    def make(self):
        return run(["cmake", "--build", self.build]).stdout

    def test_the_package_is_the_one_the_command_line_makes_and_it_starts(self):
        self.assertIn("Packing editor-setup.exe", self.make())
        package = self.build / "editor-setup.exe"
        direct = self.work / "direct.exe"
        run([self.prefix / "bin/stubpack", "--installer32", self.inputs / "setup32.exe",
             "--installer64", self.inputs / "setup64.exe",
             "--windows", "winxp,vista,win7,win8,win81,win10,later", "--win10-range", "1809-65535",
             "--windows-message", "Example Editor needs Windows XP or later, not %USER%.",
             "--file-version", "2.4.1", "--product-version", "2.4.1", "--product-name", "Example Editor",
             "--company", "Example Software Ltd",
             "--description", "Example Editor setup", "--copyright", "(c) 2026 Example Software Ltd",
             "--manifest-description", "Example Editor 2.4 setup & updates",
             "--icon", self.source / "editor.ico", "-o", direct])
        self.assertEqual(package.read_bytes(), direct.read_bytes())
        # What Windows shows of it: VERSION is the product's version too.
        described = run([self.prefix / "bin/stubpack", "--describe", package]).stdout.splitlines()
        for line in ("version.fileVersion = 2.4.1.0", "version.productVersion = 2.4.1.0",
                     'version.ProductVersion = "2.4.1"', 'version.ProductName = "Example Editor"',
                     'manifest.description = "Example Editor 2.4 setup &amp; updates"'):
            self.assertIn(line, described)
        rows = [
            # (stubsim options, outcome)
            (["--windows", "win10"], "start 64 shell open /noadmin"),
            (["--windows", "win7", "--admin", "--no-wow64"], "start 32 CreateProcessA"),
            (["--windows", "win2000"], "box: windows message"),
        ]
        for options, outcome in rows:
            with self.subTest(options=options):
                sim = run([self.prefix / "bin/stubsim", *options, package], check=False)
                self.assertIn(f"Outcome:    {outcome}", sim.stdout, sim.stdout + sim.stderr)

    def test_the_package_is_made_again_only_when_an_input_changes(self):
        self.make()
        self.assertNotIn("Packing", self.make())
        for changed in (self.source / "editor.ico", self.inputs / "setup64.exe"):
            with self.subTest(changed.name):
                os.utime(changed, None)
                stamp = (self.build / "editor-setup.exe").stat().st_mtime_ns
                os.utime(self.build / "editor-setup.exe", ns=(stamp - 10**10, stamp - 10**10))
                self.assertIn("Packing editor-setup.exe", self.make())


class InstallerTarget(unittest.TestCase):
    """An installer built by the same project: stub32_add_package takes the
    target, and packs its file after building it."""

    def test_an_installer_target_is_built_then_packed(self):
        prefix = install(self)
        work = scratch(self, "target")
        (work / "installer.c").write_text("int main(void) { return 0; }\n")
        (work / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.20)\nproject(TargetInstaller C)\n"
            "find_package(Stub32 REQUIRED)\nadd_executable(setup32 installer.c)\n"
            # A Linux program, which stubpack takes only when told not to check.
            "stub32_add_package(NAME setup INSTALLER32 setup32 NO64_ALLOWED OUTPUT out/setup.exe\n"
            "    OPTIONS --unchecked-installers)\n")
        run(["cmake", "-S", work, "-B", work / "build", f"-DCMAKE_PREFIX_PATH={prefix}"])
        run(["cmake", "--build", work / "build"])
        extracted = work / "extracted"
        # A Linux program: its start fails in the simulation, its copy is what counts.
        run([prefix / "bin/stubsim", "--no-wow64", "--extract", extracted, work / "build/out/setup.exe"],
            check=False)
        self.assertEqual([p.read_bytes() for p in extracted.iterdir()],
                         [(work / "build/setup32").read_bytes()])


class Archives(unittest.TestCase):
    """scripts/release.sh --no-build, on what the builds hold."""

    def release(self, dist, **env):
        environment = dict(os.environ, STUB32_DIST=str(dist), **env)
        return run(["bash", ROOT / "scripts" / "release.sh", "--no-build"], env=environment, check=False)

    def test_two_runs_give_the_same_bytes(self):
        names = [f"stub32-{VERSION}-linux-x86_64.tar.gz", f"stub32-{VERSION}-windows.zip"]
        first, second = scratch(self, "dist"), scratch(self, "dist")
        for dist in (first, second):
            made = self.release(dist)
            self.assertEqual(made.returncode, 0, made.stderr)
            self.assertEqual(sorted(p.name for p in dist.iterdir()), sorted(names))
        for name in names:
            self.assertEqual((first / name).read_bytes(), (second / name).read_bytes(), name)

    def test_each_archive_holds_its_tools_the_stub_the_readme_and_the_sums(self):
        dist = scratch(self, "dist")
        self.assertEqual(self.release(dist).returncode, 0)
        rows = [
            # (archive, top folder, tools)
            (f"stub32-{VERSION}-linux-x86_64.tar.gz", f"stub32-{VERSION}-linux-x86_64", ""),
            (f"stub32-{VERSION}-windows.zip", f"stub32-{VERSION}-windows", ".exe"),
        ]
        for archive, top, suffix in rows:
            with self.subTest(archive):
                out = scratch(self, "unpacked")
                if archive.endswith(".zip"):
                    with zipfile.ZipFile(dist / archive) as z:
                        stamps = {i.date_time for i in z.infolist()}
                        z.extractall(out)
                else:
                    with tarfile.open(dist / archive) as t:
                        members = t.getmembers()
                        stamps = {m.mtime for m in members}
                        self.assertEqual({(m.uid, m.gid) for m in members}, {(0, 0)})
                        t.extractall(out)
                self.assertEqual(len(stamps), 1, stamps)
                tree = out / top
                expected = sorted(["README-authors.md", "SHA256SUMS",
                                   *[f.replace("bin/stubpack", f"bin/stubpack{suffix}")
                                      .replace("bin/stubsim", f"bin/stubsim{suffix}") for f in INSTALLED]])
                self.assertEqual(files_under(tree), expected)
                self.assertEqual((tree / "share/stub32/Stub32.exe").read_bytes(), STUB.read_bytes())
                readme = (tree / "README-authors.md").read_text()
                self.assertTrue(readme.startswith("## For package authors"), readme[:80])
                self.assertNotIn("\n## Figures", readme)
                sums = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=tree)
                self.assertEqual(sums.stdout.count(": OK"), len(expected) - 1, sums.stdout)

    def test_a_missing_part_fails_in_one_line_and_leaves_no_archive(self):
        empty = scratch(self, "empty-build")
        no_stub = scratch(self, "no-stub-build")
        # An install tree whose stub is gone: a win32 build without Stub32.exe.
        rows = [
            ("no win64 build", {"STUB32_WIN64_BUILD": str(empty)}, "no windows build in"),
            ("no release build", {"STUB32_RELEASE_BUILD": str(empty)}, "no linux-x86_64 build in"),
            ("a release build whose stub is missing",
             {"STUB32_RELEASE_BUILD": str(no_stub)}, "installing the linux-x86_64 build failed"),
        ]
        (no_stub / "cmake_install.cmake").write_text(
            'file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/stub32" TYPE FILE FILES '
            f'"{no_stub}/Stub32.exe")\n')
        for what, env, line in rows:
            with self.subTest(what):
                dist = scratch(self, "dist")
                made = self.release(dist, **env)
                self.assertEqual(made.returncode, 1, made.stderr)
                self.assertEqual(made.stderr.count("\n"), 1, made.stderr)
                self.assertTrue(made.stderr.startswith("release.sh: ") and line in made.stderr, made.stderr)
                self.assertEqual(list(dist.iterdir()), [], what)


if __name__ == "__main__":
    unittest.main()
