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
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import signing  # noqa: E402  the throwaway certificate of the e2e tests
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

# What the README's part in an archive must not point to: a folder of the
# source tree, or a section of the README that stayed behind.
SOURCE_FOLDER = re.compile(r"(?<![\w./~$-])(?:\.ci|bench|build|cmake|res|scripts|src|tests|tools)/")
SECTION_REFERENCE = re.compile(r'see "([^"]+)"')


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
        cls.package = cls.zeros_package(cls.installer_mib, "package.exe")

    @classmethod
    def zeros_package(cls, installer_mib, name):
        """Another such package in the class's folder, of installer_mib MiB."""
        installer = cls.folder / "setup.exe"
        with open(installer, "wb") as f:
            f.write(PROBE.read_bytes())
            f.truncate(installer_mib * 1024 * 1024)
        package = cls.folder / name
        run([RELEASE_BUILD / "tools" / "stubpack" / "stubpack", "--stub", STUB, "--installer32",
             installer, "--no64-allowed", "--preset", "0", "-o", package])
        installer.unlink()
        return package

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
                # liblzma, libcrypto and the C++ library inside, no sanitizer run-time.
                self.assertFalse([lib for lib in libraries
                                  if re.match(r"lib(lzma|crypto|asan|ubsan|stdc\+\+)", lib)], libraries)
                symbols = run(["nm", "-D", self.prefix / "bin" / tool]).stdout
                self.assertNotIn("__asan", symbols)

    def test_tools_load_on_any_x86_64_linux_from_glibc_2_17(self):
        # A program linked against glibc needs the newest version of each
        # symbol that glibc had at the link (2.34's __libc_start_main, 2.36's
        # arc4random), so the highest GLIBC_ version is the oldest glibc it
        # loads on. A static program needs none.
        for tool in ("stubpack", "stubsim"):
            with self.subTest(tool):
                path = self.prefix / "bin" / tool
                header = run(["readelf", "-hlW", path]).stdout
                self.assertRegex(header, r"Machine:\s+Advanced Micro Devices X86-64")
                needed = set()
                if "Requesting program interpreter" in header:
                    symbols = run(["objdump", "-T", path]).stdout
                    needed = {tuple(map(int, v.split("."))) for v in re.findall(r"\bGLIBC_([0-9.]+)", symbols)}
                    self.assertTrue(needed, "a dynamic program without glibc's symbol versions")
                highest = max(needed, default=None)
                self.assertTrue(highest is None or highest <= (2, 17),
                                f"{tool} needs glibc {'.'.join(map(str, highest or ()))}")

    def test_tools_run_alone_in_an_empty_root_and_answer_as_here(self):
        # Where glibc's converters and locales are missing (a minimal image,
        # or any system for a static program), the tools give the answers
        # they give here: a message in Japanese on code page 932 included.
        if os.geteuid() != 0:
            self.skipTest("chroot needs root")
        root = scratch(self, "root")
        shutil.copytree(self.prefix, root / "stub32", symlinks=True)
        shutil.copy(PROBE, root / "setup.exe")
        pack = ["--stub", "/stub32/share/stub32/Stub32.exe", "--installer32", "/setup.exe",
                "--windows", "winxp", "--windows-message", "\u65e5\u672c\u8a9e\u3067\u3059 %USER%"]
        sim = ["--windows", "win7", "--codepage", "932", "--stub-path", "C:\\Downloads\\setup.exe"]
        alone = run(["chroot", root, "/stub32/bin/stubpack", *pack, "-o", "/inside.exe"])
        self.assertEqual(alone.stderr, "")
        inside = run(["chroot", root, "/stub32/bin/stubsim", *sim, "/inside.exe"], check=False)
        here = run([self.prefix / "bin/stubsim", *sim, root / "inside.exe"], check=False)
        self.assertIn("\u65e5\u672c\u8a9e\u3067\u3059 Windows 7", inside.stdout, inside.stdout + inside.stderr)
        self.assertEqual((inside.returncode, inside.stdout, inside.stderr),
                         (here.returncode, here.stdout, here.stderr))
        run(["chroot", root, "/stub32/bin/stubpack", *pack, "-o", "/again.exe"])
        self.assertEqual((root / "inside.exe").read_bytes(), (root / "again.exe").read_bytes())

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
        self.package = self.build / "editor-setup.exe"
        if not self._testMethodName.startswith("test_cross"):
            self.configure(f"-DCMAKE_PREFIX_PATH={self.prefix}")

    def configure(self, *options, check=True):
        return run(["cmake", "-S", self.source, "-B", self.build, *options,
                    f"-DEDITOR_INSTALLER32={self.inputs / 'setup32.exe'}",
                    f"-DEDITOR_INSTALLER64={self.inputs / 'setup64.exe'}"], check=check)

    def make(self, check=True):
        made = run(["cmake", "--build", self.build], check=check)
        return made.stdout if check else made

    def described(self):
        return run([self.prefix / "bin/stubpack", "--describe", self.package]).stdout.splitlines()

    def certificate(self, name="editor"):
        key, cert = self.work / f"{name}.key", self.work / f"{name}.pem"
        made = signing.make_certificate(key, cert, "/CN=Example Software Ltd")
        self.assertEqual(made.returncode, 0, made.stderr)
        return key, cert

    def test_the_package_is_the_one_the_command_line_makes_and_it_starts(self):
        self.assertIn("Packing editor-setup.exe", self.make())
        package = self.build / "editor-setup.exe"
        direct = self.work / "direct.exe"
        run([self.prefix / "bin/stubpack", "--installer32", self.inputs / "setup32.exe",
             "--installer64", self.inputs / "setup64.exe",
             "--windows", "winxp,vista,win7,win8,win81,win10,later", "--win10-range", "1809-65535",
             "--windows-message-file", self.source / "windows-message.txt",
             "--bitness-message-file", self.source / "bitness-message.txt",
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
                     'manifest.description = "Example Editor 2.4 setup &amp; updates"',
                     'windowsMessage.text = "Example Editor needs Windows XP or later, not %USER%."',
                     'bitnessMessage.text = "Example Editor does not run on this processor."',
                     "signature = none"):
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

    def inputs_in_the_past(self):
        """Every input of the package, the stub and stubpack dated well before
        now; returns a function that dates the package, then one input just
        after it, so that this input alone is newer."""
        base = time.time_ns() - 1000 * 10**9
        inputs = [self.inputs / "setup32.exe", self.inputs / "setup64.exe", self.source / "editor.ico",
                  self.source / "windows-message.txt", self.source / "bitness-message.txt",
                  self.prefix / "bin/stubpack", self.prefix / "share/stub32/Stub32.exe"]
        for path in inputs:
            os.utime(path, ns=(base, base))
        steps = iter(range(1, 90))

        def change(path):
            stamp = base + next(steps) * 10 * 10**9
            os.utime(self.package, ns=(stamp, stamp))
            os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
        return change

    def test_the_package_is_made_again_only_when_an_input_changes(self):
        change = self.inputs_in_the_past()
        self.make()
        self.assertNotIn("Packing", self.make())
        for changed in (self.source / "editor.ico", self.inputs / "setup64.exe",
                        self.source / "windows-message.txt", self.source / "bitness-message.txt"):
            with self.subTest(changed.name):
                change(changed)
                self.assertIn("Packing editor-setup.exe", self.make())
                self.assertNotIn("Packing", self.make())

    def test_an_edited_message_file_is_in_the_package_after_the_next_build(self):
        change = self.inputs_in_the_past()
        self.make()
        for name, field in (("windows-message.txt", "windowsMessage"), ("bitness-message.txt", "bitnessMessage")):
            with self.subTest(name):
                (self.source / name).write_text(f"Edited {name}.\n")
                change(self.source / name)
                self.assertIn("Packing editor-setup.exe", self.make())
                self.assertIn(f'{field}.text = "Edited {name}."', self.described())

    def test_the_package_is_signed_as_part_of_the_build(self):
        key, cert = self.certificate()
        self.configure(f"-DEDITOR_SIGN_CERT={cert}", f"-DEDITOR_SIGN_KEY={key}")
        self.assertIn("Packing and signing editor-setup.exe", self.make())
        verified = signing.verify(cert, self.package)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        signature = [line for line in self.described() if line.startswith("signature = ")]
        self.assertEqual(len(signature), 1)
        self.assertIn("PKCS#7 signature verifies: not changed after signing", signature[0])
        sim = run([self.prefix / "bin/stubsim", "--windows", "win10", self.package], check=False)
        self.assertIn("Outcome:    start 64 shell open /noadmin", sim.stdout, sim.stdout + sim.stderr)
        self.assertEqual(sorted(p.name for p in self.build.glob("editor-setup*")), ["editor-setup.exe"])
        self.assertNotIn("Packing", self.make())
        # A new certificate signs again.
        stamp = self.package.stat().st_mtime_ns
        os.utime(cert, ns=(stamp + 10**9, stamp + 10**9))
        self.assertIn("Packing and signing editor-setup.exe", self.make())

    def test_cross_builds_find_the_package_by_stub32_dir(self):
        # The usual toolchain file of a cross build searches packages only
        # under its root: CMAKE_PREFIX_PATH is not looked at, Stub32_DIR is.
        root = self.work / "sysroot"
        root.mkdir()
        toolchain = self.work / "cross.cmake"
        toolchain.write_text("set(CMAKE_SYSTEM_NAME Windows)\n"
                             f'set(CMAKE_FIND_ROOT_PATH "{root}")\n'
                             "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n"
                             "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)\n")
        by_prefix = self.configure(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", f"-DCMAKE_PREFIX_PATH={self.prefix}",
                                   check=False)
        self.assertNotEqual(by_prefix.returncode, 0, "found without Stub32_DIR: the README's advice is moot")
        self.assertIn("Stub32", by_prefix.stderr)
        shutil.rmtree(self.build)
        self.configure(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", f"-DStub32_DIR={self.prefix / 'lib/cmake/Stub32'}")
        self.assertIn("Packing editor-setup.exe", self.make())
        self.assertIn('version.ProductName = "Example Editor"', self.described())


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


class PackageTargetUse(unittest.TestCase):
    """What a project does with the package beside making it: a signer that
    signs in place, STUB32_PACKAGE and Stub32::stubsim in a later step."""

    def test_an_in_place_signer_then_the_simulation_on_the_property(self):
        prefix = install(self)
        work = scratch(self, "in-place")
        key, cert = work / "k.pem", work / "c.pem"
        self.assertEqual(signing.make_certificate(key, cert, "/CN=Example").returncode, 0)
        # osslsigncode writes a new file: wrapped, it signs in place as signtool does.
        (work / "sign-in-place.sh").write_text(
            'set -e\nosslsigncode sign -certs "$1" -key "$2" -in "$3" -out "$3.new"\nmv "$3.new" "$3"\n')
        shutil.copy(PROBE, work / "setup32.exe")
        (work / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.20)\nproject(InPlace NONE)\nfind_package(Stub32 REQUIRED)\n"
            "stub32_add_package(NAME setup INSTALLER32 setup32.exe NO64_ALLOWED OUTPUT out/setup.exe\n"
            f"    SIGN_COMMAND sh {work / 'sign-in-place.sh'} {cert} {key} <FILE>\n"
            f"    SIGN_DEPENDS {cert} {key})\n"
            "get_target_property(package setup STUB32_PACKAGE)\n"
            "add_custom_target(simulate ALL COMMAND Stub32::stubsim --windows win7 --no-wow64 ${package}\n"
            "    DEPENDS setup VERBATIM)\n")
        run(["cmake", "-S", work, "-B", work / "build", f"-DCMAKE_PREFIX_PATH={prefix}"])
        made = run(["cmake", "--build", work / "build"]).stdout
        self.assertIn("Packing and signing out/setup.exe", made)
        self.assertIn("Outcome:    start 32", made)
        package = work / "build/out/setup.exe"
        self.assertEqual(signing.verify(cert, package).returncode, 0)
        self.assertEqual(sorted(p.name for p in package.parent.iterdir()), ["setup.exe"])

    def test_a_failed_signing_leaves_no_package_that_counts_as_made(self):
        # Make removes the target of a failed rule, Ninja does not: under
        # both, and for a signer in place or one that writes a new file, a
        # package packed but not signed never stands as made.
        prefix = install(self)
        work = scratch(self, "failed-signing")
        key, cert = work / "k.pem", work / "c.pem"
        self.assertEqual(signing.make_certificate(key, cert, "/CN=Example").returncode, 0)
        bad_key = work / "bad.pem"
        bad_key.write_text("not a key\n")
        (work / "sign-in-place.sh").write_text(
            'set -e\nosslsigncode sign -certs "$1" -key "$2" -in "$3" -out "$3.new"\nmv "$3.new" "$3"\n')
        shutil.copy(PROBE, work / "setup32.exe")
        signers = {
            "in place": f"sh {work / 'sign-in-place.sh'} ${{CERT}} ${{KEY}} <FILE>",
            "to a new file": "osslsigncode sign -certs ${CERT} -key ${KEY} -in <UNSIGNED> -out <FILE>",
        }
        for (signer, command), generator in [(s, g) for s in signers.items() for g in ("Unix Makefiles", "Ninja")]:
            with self.subTest(signer=signer, generator=generator):
                project = scratch(self, "project")
                (project / "CMakeLists.txt").write_text(
                    "cmake_minimum_required(VERSION 3.20)\nproject(Failing NONE)\nfind_package(Stub32 REQUIRED)\n"
                    f"stub32_add_package(NAME setup INSTALLER32 {work / 'setup32.exe'} NO64_ALLOWED OUTPUT setup.exe\n"
                    f"    SIGN_COMMAND {command}\n    SIGN_DEPENDS ${{CERT}} ${{KEY}})\n")
                build = project / "build"
                package = build / "setup.exe"

                def make(key_file):
                    run(["cmake", "-S", project, "-B", build, "-G", generator, f"-DCMAKE_PREFIX_PATH={prefix}",
                         f"-DCERT={cert}", f"-DKEY={key_file}"])
                    return run(["cmake", "--build", build], check=False)

                for attempt in ("the first build", "the next build, which signs again"):
                    failed = make(bad_key)
                    self.assertNotEqual(failed.returncode, 0, f"{attempt}: {failed.stdout}")
                    self.assertIn("Packing and signing setup.exe", failed.stdout, attempt)
                    self.assertFalse(package.exists(), attempt)
                made = make(key)
                self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
                self.assertEqual(signing.verify(cert, package).returncode, 0)

    def test_wrong_keywords_are_refused_when_configured(self):
        prefix = install(self)
        rows = [
            ("a message and its file", "WINDOWS_MESSAGE x WINDOWS_MESSAGE_FILE m.txt",
             "give WINDOWS_MESSAGE or WINDOWS_MESSAGE_FILE, not both"),
            ("a signer without the file", "SIGN_COMMAND signtool sign x.exe", "SIGN_COMMAND names no <FILE>"),
            ("what signing reads, without a signer", "SIGN_DEPENDS c.pem", "SIGN_DEPENDS without SIGN_COMMAND"),
        ]
        for what, words, said in rows:
            with self.subTest(what):
                work = scratch(self, "keywords")
                (work / "CMakeLists.txt").write_text(
                    "cmake_minimum_required(VERSION 3.20)\nproject(Wrong NONE)\nfind_package(Stub32 REQUIRED)\n"
                    f"stub32_add_package(NAME setup INSTALLER32 setup32.exe OUTPUT setup.exe {words})\n")
                configured = run(["cmake", "-S", work, "-B", work / "build", f"-DCMAKE_PREFIX_PATH={prefix}"],
                                 check=False)
                self.assertNotEqual(configured.returncode, 0)
                self.assertIn(said, " ".join(configured.stderr.split()))  # CMake wraps its lines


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
                self.assertEqual(SOURCE_FOLDER.findall(readme), [])
                headings = set(re.findall(r"(?m)^##+ (.+)$", readme))
                self.assertEqual([s for s in SECTION_REFERENCE.findall(readme) if s not in headings], [])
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
