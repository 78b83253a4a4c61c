#!/usr/bin/env python3
"""The authors' tools for Windows, stubpack.exe and stubsim.exe of the win64
build, under Wine's 64-bit prefix, against the Linux ones of the host build: from the same
inputs on the same command line, each package that stubpack.exe writes is
the one that the Linux stubpack writes, byte for byte, and --describe,
stubsim --json, --matrix --json and the --html page are the same bytes too.
Names, paths and texts outside ASCII among them. A refusal is the Linux
one: the same exit code and the same message. The one difference is what
--describe checks of a signature: stubpack.exe has no crypto library, so it
compares the digest and says that it verified no PKCS#7 signature.

Both tools run in one folder with relative paths, so that the outputs that
repeat a path repeat the same text. The Windows tools lie as the zip holds
them, bin/ beside share/stub32/Stub32.exe. Wine takes the arguments from the Unix
command line in the locale's encoding: the runs here have a UTF-8 locale."""

import hashlib
import os
import random
import re
import shutil
import subprocess
import unittest
from pathlib import Path

import demo
import signing
from harness.build import (HarnessError, built_exe, run_command, stubpack_exe, stubsim_exe,
                           windows_tool)
from harness.cases import SharedPrefixTestCase
from harness.host import shared

UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}

CYRILLIC_MESSAGE = "Установка не работает на %USER%. Обратитесь к поставщику."
JAPANESE_MESSAGE = "このセットアップは %USER% では動作しません（表ソ）。"

# (what, stubpack options after the stub; the inputs are the class's files)
PACKAGES = [
    ("every content option",
     ["--installer32", "setup32.exe", "--installer64", "setup64.exe", "--unchecked-installers",
      "--windows", "winxp,vista,win7,win8,win81,win10,later", "--win10-range", "1809-65535",
      "--elevation", "2", "--windows-message", "Example Editor needs Windows XP or later, not %USER%.",
      "--bitness-message", "Example Editor does not run on this processor.",
      "--company", "Example Software Ltd", "--description", "Example Editor setup",
      "--file-version", "2.4.1", "--copyright", "(c) 2026 Example Software Ltd",
      "--product-version", "2.4", "--product-name", "Example Editor", "--internal-name", "editor",
      "--trademarks", "Example is a trademark of Example Software Ltd",
      "--original-filename", "editor-setup.exe", "--comments", "Packed by the Windows tools' test",
      "--manifest-description", "Example Editor <2.4> setup & updates",
      "--icon", "editor.ico", "-o", "editor-setup.exe"]),
    ("names and texts outside ASCII",
     ["--installer32", "Установка32.exe", "--installer64", "表ソ64.exe", "--unchecked-installers",
      "--windows-message", CYRILLIC_MESSAGE, "--bitness-message-file", "сообщение.txt",
      "--company", "Ünïcødé Софт", "--description", "エディターのセットアップ",
      "--copyright", "© 2026 Иван", "--file-version", "65535.0.1", "--product-version", "3.1.0.7",
      "--product-name", "Редактор «Пример»", "--internal-name", "表ソ",
      "--trademarks", "Пример™ — товарный знак", "--original-filename", "Установка.exe",
      # A character beyond 16 bits: two UTF-16 units in the version block.
      "--comments", "コメント: 表ソ \U0001F58B", "--manifest-description", "Установка «Редактора» & 表ソ <β>",
      "--icon", "значок.ico", "-o", "Установка.exe"]),
    ("packing settings, detached, no 64-bit",
     ["--installer32", "setup32.exe", "--no64-allowed", "--windows-bits", "0x3F0",
      "--windows-message-file", "メッセージ.txt", "--lc", "0", "--lp", "2", "--pb", "0",
      "--dict", "64K", "--preset", "9", "--end-marker", "--detached-size", "4096",
      "--comments", "", "-o", "settings.exe"]),
    ("defects on purpose",
     ["--installer32", "setup32.exe", "--installer64", "setup64.exe", "--unchecked-installers",
      "--append-garbage", "7",
      "--crc-length", "100", "--set", "win10MinRelease=1903", "--set-after-crc", "elevationMode=9",
      "--flip-bit", "300:3", "--truncate", "-5", "-o", "defects.exe"]),
    # Read and written in pieces of 1 MiB: the bytes of a piece's end, of
    # the seeks back to the records and to a flipped bit, and of the cut.
    ("an installer of several pieces, a bit flipped in its packed data",
     ["--installer32", "large.exe", "--installer64", "setup64.exe", "--unchecked-installers",
      "--preset", "1", "--flip-bit", "2000000:5", "--truncate", "-3", "-o", "large-setup.exe"]),
]

# stubsim runs of the first two packages: (what, options before the package, after it)
SIMULATIONS = [
    ("Windows 10", ["--json"], []),
    ("Windows XP, silent, arguments outside ASCII", ["--json", "--windows", "winxp", "--log"],
     ["--", "/s", "/dir", "D:\\Программы"]),
    ("Windows 7 in a Cyrillic folder", ["--json", "--windows", "win7", "--stub-path",
                                        "C:\\Users\\Иван\\Downloads\\Установка.exe"], []),
    ("Japanese code page", ["--json", "--windows", "win8", "--codepage", "932",
                            "--stub-path", "C:\\ダウンロード\\表ソ.exe"], []),
    # Names compare without regard to case, beyond ASCII too: the copy is numbered.
    ("a taken name in another case", ["--json", "--stub-path", "C:\\Downloads\\Установка.exe",
                                      "--taken", "УСТАНОВКА.EXE"], []),
    ("the matrix", ["--matrix", "--json"], []),
]

# Command lines that both tools refuse: (what, tool, arguments). stubpack's
# get --stub Stub32.exe first unless they name a stub.
REFUSALS = [
    ("a missing installer", "stubpack", ["--installer32", "missing.exe", "-o", "x.exe"]),
    ("a folder as the installer", "stubpack", ["--installer32", "folder", "-o", "x.exe"]),
    ("an empty installer", "stubpack", ["--installer32", "empty.exe", "-o", "x.exe"]),
    ("lc + lp above 4", "stubpack", ["--installer32", "setup32.exe", "--lc", "4", "--lp", "1",
                                     "-o", "x.exe"]),
    # (A file: no command line holds that much, on Linux or on Windows.)
    ("a message too long", "stubpack", ["--installer32", "setup32.exe", "--windows-message-file",
                                        "длинное.txt", "-o", "x.exe"]),
    ("an unknown Windows name", "stubpack", ["--installer32", "setup32.exe", "--windows", "win12",
                                             "-o", "x.exe"]),
    ("an unknown option", "stubpack", ["--installer32", "setup32.exe", "--bogus", "-o", "x.exe"]),
    ("--describe of a missing file", "stubpack", ["--describe", "нет.exe"]),
    ("into a missing folder", "stubpack", ["--installer32", "setup32.exe", "-o", "нет/x.exe"]),
    ("over a folder", "stubpack", ["--installer32", "setup32.exe", "-o", "folder"]),
    ("an empty output name", "stubpack", ["--installer32", "setup32.exe", "-o", ""]),
    ("stubsim of a missing file", "stubsim", ["--json", "нет.exe"]),
    ("stubsim of a folder", "stubsim", ["folder"]),
    ("stubsim of a file without a package", "stubsim", ["--json", "setup32.exe"]),
    ("stubsim with a bad option", "stubsim", ["--windows", "win12", "editor-setup.exe"]),
    # The matrix's workers' own option, typed by hand: the Windows tool has no matrix that
    # shares its memory with this run.
    ("stubsim with the workers' option", "stubsim", ["--cells-worker=1:1"]),
    # What no run of the package could use, or packing would destroy.
    ("an output that is the installer", "stubpack", ["--installer32", "setup32.exe", "-o", "setup32.exe"]),
    ("an output that is the icon by another path", "stubpack",
     ["--installer32", "setup32.exe", "--icon", "editor.ico", "-o", "folder/../editor.ico"]),
    ("an output that is a hard link to the installer", "stubpack",
     ["--installer32", "setup32.exe", "-o", "ссылка.exe"]),
    ("a stub that is no program", "stubpack",
     ["--stub", "сообщение.txt", "--installer32", "setup32.exe", "-o", "x.exe"]),
    ("an installer as the stub", "stubpack",
     ["--stub", "setup32.exe", "--installer32", "setup32.exe", "-o", "x.exe"]),
    ("a package as the stub", "stubpack",
     ["--stub", "упаковано.exe", "--installer32", "setup32.exe", "-o", "x.exe"]),
    ("the stub's test build", "stubpack",
     ["--stub", "Stub32-test.exe", "--installer32", "setup32.exe", "-o", "x.exe"]),
    ("an installer that is no program", "stubpack", ["--installer32", "сообщение.txt", "-o", "x.exe"]),
    ("a DLL as the installer", "stubpack", ["--installer32", "библиотека.dll", "-o", "x.exe"]),
    ("an x86 program as the 64-bit installer", "stubpack", ["--installer64", "setup32.exe", "-o", "x.exe"]),
    ("an x64 program as the 32-bit installer", "stubpack",
     ["--installer32", "setup-x64.exe", "-o", "x.exe"]),
    ("no installer", "stubpack", ["--windows", "win10", "-o", "x.exe"]),
    ("a Windows 10 range the wrong way round", "stubpack",
     ["--installer32", "setup32.exe", "--win10-range", "1903-1809", "-o", "x.exe"]),
    ("a version number above 65535", "stubpack",
     ["--installer32", "setup32.exe", "--product-version", "2.65536", "-o", "x.exe"]),
    ("a message file that is not UTF-8", "stubpack",
     ["--installer32", "setup32.exe", "--windows-message-file", "латиница.txt", "-o", "x.exe"]),
]


# The line that stubsim.exe writes to the debug output after a matrix: where
# its cells ran. Wine shows it on stderr with warn+debugstr.
CELLS_NOTE = re.compile(rb'^[^\n]*warn:debugstr:OutputDebugStringA "stubsim --matrix: (\d+) cells, '
                        rb'(\d+) first, (\d+) workers, (\d+) from them, (\d+) here\\n"\r?\n', re.M)

# Packages whose matrix stubsim-cells-check runs, its cells in workers that
# share the decodes, against each cell's whole run: (what, the stubpack
# options after the stub, given the records of the package of both
# installers as --describe prints them; the distinct installers whose decode
# some cell reaches).
BOTH = ["--installer32", "shared32.exe", "--installer64", "shared64.exe", "--unchecked-installers"]
SHARED_DECODES = [
    ("both installers", lambda r: BOTH, 2),
    ("one installer for both bitnesses", lambda r: ["--installer32", "shared32.exe", "--unchecked-installers"], 1),
    ("damaged packed data, the CRC over the header alone",
     lambda r: [*BOTH, "--crc-length", "70", "--flip-bit", f"{r['installer32.dataOffset'] + 3}:2"], 2),
    ("a decoding error midway",
     lambda r: [*BOTH, "--crc-length", "70",
                "--flip-bit", f"{r['installer64.dataOffset'] + r['installer64.packedSize'] // 2}:5",
                "--flip-bit", f"{r['installer64.dataOffset'] + r['installer64.packedSize'] // 2 + 1}:1"], 2),
    ("a size one too large without an end marker",
     lambda r: [*BOTH, "--set", f"installer32.unpackedSize={r['installer32.unpackedSize'] + 1}"], 2),
    ("memory exhausted at the decoder's window", lambda r: [*BOTH, "--set", "lzmaProps=5DFFFFFF7F"], 0),
    ("memory exhausted at the unpacked installer's reservation on 32-bit Windows only",
     lambda r: [*BOTH, "--set", "installer64.unpackedSize=2030000000"], 2),
    ("a package that some rows refuse",
     lambda r: [*BOTH, "--windows", "winxp,win7,win10", "--win10-range", "1903-65535"], 2),
]


def cells_check(build):
    """stubsim-cells-check of the win64 build (.exe) or of the host build."""
    if build == "win64":
        return windows_tool("stubsim-cells-check.exe", "STUBSIM_CELLS_CHECK_EXE")
    path = Path(os.environ.get("STUBSIM_CELLS_CHECK") or
                Path(__file__).resolve().parents[2] / "build" / "host" / "tests" / "e2e" / "cells-check" /
                "stubsim-cells-check")
    if not path.is_file():
        raise HarnessError(f"{path} is missing: build it with "
                           "'cmake --build --preset host --target stubsim-cells-check'")
    return path


def setUpModule():
    shared().prepare(("win64",))


def with_header_field(program, at, value):
    """The program with a 16-bit field of its COFF header (at bytes past the
    PE signature's start) set to value."""
    pe = int.from_bytes(program[0x3C:0x40], "little") + at
    return program[:pe] + value.to_bytes(2, "little") + program[pe + 2:]


class WindowsTools(SharedPrefixTestCase):
    PREFIX_KINDS = ("win64",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stub = built_exe("Stub32.exe", "STUB32_EXE")
        tree = cls._packages / "stub32"
        (tree / "bin").mkdir(parents=True)
        (tree / "share" / "stub32").mkdir(parents=True)
        shutil.copyfile(cls.stub, tree / "share" / "stub32" / "Stub32.exe")
        cls.stubpack_exe, cls.stubsim_exe = (
            Path(shutil.copy(windows_tool(f"{tool}.exe", f"{tool.upper()}_EXE"), tree / "bin"))
            for tool in ("stubpack", "stubsim"))
        cls.work = cls._packages / "work"
        cls.work.mkdir()
        probe = built_exe("probe.exe", "PROBE_EXE").read_bytes()
        stub = cls.stub.read_bytes()
        icon = demo.author_icon()
        pe = int.from_bytes(probe[0x3C:0x40], "little")
        characteristics = int.from_bytes(probe[pe + 22:pe + 24], "little")
        cls.files = files = {
            "setup32.exe": probe,
            "setup64.exe": probe + b"64-bit" * 1000,
            # Packs to about 2.5 MiB: random bytes, then text.
            "large.exe": probe + random.Random(32).randbytes(5 << 19) + b"line of text\n" * 100000,
            "Установка32.exe": probe + "Установка".encode() * 50,
            "表ソ64.exe": probe + "表ソ".encode() * 70,
            "editor.ico": icon,
            "значок.ico": icon,
            "сообщение.txt": "\ufeffЭта установка требует 64-битной Windows.".encode(),
            "メッセージ.txt": JAPANESE_MESSAGE.encode(),
            "empty.exe": b"",
            "длинное.txt": ("Ж" * 65536).encode(),
            "латиница.txt": "Café für Sie".encode("latin-1"),
            "setup-x64.exe": with_header_field(probe, 4, 0x8664),
            "библиотека.dll": with_header_field(probe, 22, characteristics | 0x2000),
            "Stub32-test.exe": built_exe("Stub32-admin-double.exe", "STUB32_ADMIN_DOUBLE_EXE").read_bytes(),
            # A stub whose locator bytes are taken, as a package's are.
            "упаковано.exe": stub[:128] + b"\x01" + stub[129:],
        }
        for name, data in files.items():
            (cls.work / name).write_bytes(data)
        os.link(cls.work / "setup32.exe", cls.work / "ссылка.exe")
        (cls.work / "folder").mkdir()
        # Relative paths name the stub in both tools' command lines.
        (cls.work / "Stub32.exe").write_bytes(stub)

    def linux(self, tool, args, cwd=None):
        exe = stubpack_exe() if tool == "stubpack" else stubsim_exe()
        return subprocess.run([str(exe), *args], cwd=cwd or self.work, capture_output=True,
                              env=dict(os.environ, **UTF8_LOCALE), check=False)

    def windows(self, tool, args, cwd=None):
        exe = self.stubpack_exe if tool == "stubpack" else self.stubsim_exe
        env = dict(self.prefix("win64").env, **UTF8_LOCALE)
        return run_command(["wine", str(exe), *args], env=env, cwd=cwd or self.work, check=False)

    def assertSameRun(self, linux, windows, what):
        self.assertEqual((windows.returncode, windows.stdout.decode(errors="replace"),
                          windows.stderr.decode(errors="replace")),
                         (linux.returncode, linux.stdout.decode(errors="replace"),
                          linux.stderr.decode(errors="replace")), what)

    def pack_both(self, what, options):
        """Packs with both tools; returns the output's name (the Linux one)."""
        at = options.index("-o") + 1
        output = options[at]
        windows_output = "win-" + output
        args = ["--stub", "Stub32.exe", *options]
        linux = self.linux("stubpack", args)
        self.assertEqual(linux.returncode, 0, f"{what}: {linux.stderr.decode()}")
        # Only -o's value: the same name may be a version string's too.
        windows = self.windows("stubpack", ["--stub", "Stub32.exe", *options[:at], windows_output,
                                            *options[at + 1:]])
        self.assertSameRun(linux, windows, what)
        return output, windows_output

    def test_packages_are_the_linux_ones_byte_for_byte(self):
        for what, options in PACKAGES:
            with self.subTest(what):
                output, windows_output = self.pack_both(what, options)
                linux_bytes = (self.work / output).read_bytes()
                windows_bytes = (self.work / windows_output).read_bytes()
                self.assertGreater(len(windows_bytes), len(self.stub.read_bytes()) - 16, what)
                self.assertTrue(linux_bytes == windows_bytes,
                                f"{what}: {len(windows_bytes)} bytes from stubpack.exe, "
                                f"{len(linux_bytes)} from stubpack, first difference at "
                                f"{next((i for i, (a, b) in enumerate(zip(linux_bytes, windows_bytes)) if a != b), None)}")

    def test_describe_and_simulation_print_what_linux_prints(self):
        names = [self.pack_both(what, options)[0] for what, options in PACKAGES[:2]]
        for name in names:
            with self.subTest("--describe", package=name):
                self.assertSameRun(self.linux("stubpack", ["--describe", name]),
                                   self.windows("stubpack", ["--describe", name]), name)
            for what, before, after in SIMULATIONS:
                with self.subTest(what, package=name):
                    args = [*before, name, *after]
                    linux = self.linux("stubsim", args)
                    self.assertIn(linux.returncode, (0, 3), linux.stderr.decode())
                    self.assertTrue(linux.stdout.startswith(b"{"), linux.stdout[:200])
                    # The log's heap calls too: both tools are 64-bit programs,
                    # so the stub's logic asks for blocks of the same sizes.
                    self.assertSameRun(linux, self.windows("stubsim", args), what)

    def test_describe_of_a_signed_package_differs_in_the_signature_check_alone(self):
        """Of a signed package, the Linux tool verifies the PKCS#7 signature
        over the digest; stubpack.exe compares the digest only, and says
        so. Every other line is the same, and so is the exit code wherever
        both find the same: a digest written anew after a change is what only
        the Linux tool can tell."""
        name = self.pack_both(*PACKAGES[0])[0]
        key, cert = self.work / "key.pem", self.work / "cert.pem"
        made = signing.make_certificate(key, cert, "/CN=Throwaway code signing")
        self.assertEqual(made.returncode, 0, made.stderr)
        (self.work / "подписано.exe").unlink(missing_ok=True)
        signed = signing.sign(key, cert, "Example Editor", self.work / name, self.work / "подписано.exe")
        self.assertEqual(signed.returncode, 0, signed.stdout + signed.stderr)
        data = (self.work / "подписано.exe").read_bytes()
        company_at = data.find("Example Software Ltd".encode("utf-16-le"))
        changed = bytearray(data)
        changed[company_at] ^= 0x20
        (self.work / "изменено.exe").write_bytes(bytes(changed))
        (self.work / "подделано.exe").write_bytes(signing.with_digest_written_anew(data, company_at))
        not_verified = ("present, SHA-256 digest matches; its PKCS#7 signature is not verified (stubpack.exe has "
                        "no PKCS#7 verifier), so a changed file with a digest written anew would read the same; "
                        "the certificate chain is not checked (osslsigncode verify, signtool verify)")
        rows = [
            # (what, file, the Linux line's note, the Windows one's, their exit codes)
            ("signed", "подписано.exe",
             "present, SHA-256 digest matches and its PKCS#7 signature verifies: not changed after signing; "
             "the certificate chain is not checked (osslsigncode verify, signtool verify)", not_verified, (0, 0)),
            ("changed after signing", "изменено.exe", None, None, (5, 5)),
            ("changed, its digest written anew", "подделано.exe",
             "present, SHA-256 digest matches, but its PKCS#7 signature does not verify (OpenSSL: digest "
             "failure): the digest is not the one the signer signed", not_verified, (5, 0)),
        ]
        for what, path, linux_note, windows_note, codes in rows:
            with self.subTest(what):
                linux = self.linux("stubpack", ["--describe", path])
                windows = self.windows("stubpack", ["--describe", path])
                self.assertEqual((linux.returncode, windows.returncode), codes,
                                 linux.stdout.decode() + windows.stdout.decode())
                self.assertEqual((windows.stderr, linux.stderr), (b"", b""), what)
                lines = [run.stdout.decode().splitlines() for run in (linux, windows)]
                signature = [next(i for i, line in enumerate(l) if line.startswith("signature = ")) for l in lines]
                self.assertEqual(signature[0], signature[1], what)
                for l in lines:
                    self.assertIn("package = whole  # the CRC matches", "\n".join(l), what)
                self.assertEqual([l[:signature[0]] + l[signature[0] + 1:] for l in lines][0],
                                 lines[1][:signature[1]] + lines[1][signature[1] + 1:], what)
                notes = [l[i].split("  # ", 1)[1] for l, i in zip(lines, signature)]
                if linux_note is None:
                    self.assertEqual(notes[0], notes[1], what)
                    self.assertIn("differs: the file was changed after signing", notes[0], what)
                else:
                    self.assertEqual(notes, [linux_note, windows_note], what)
                self.assertNotIn("not changed after signing", notes[1], what)

    def test_matrix_page_is_the_linux_one(self):
        name = self.pack_both(*PACKAGES[1])[0]
        args = ["--matrix", "--html", "{page}", name]
        linux = self.linux("stubsim", [a.format(page="linux.html") for a in args])
        windows = self.windows("stubsim", [a.format(page="страница.html") for a in args])
        self.assertEqual(linux.returncode, 0, linux.stderr.decode())
        self.assertSameRun(linux, windows, "--matrix --html")
        page = (self.work / "страница.html").read_bytes()
        self.assertIn("Установка.exe".encode(), page)
        self.assertEqual(page, (self.work / "linux.html").read_bytes())

    def test_matrix_cells_run_side_by_side_in_workers(self):
        """The cells of a matrix run in workers, one a core, that stubsim.exe
        starts from where it lies (here a folder outside ASCII), or in the tool
        alone on one core: the same bytes either way, the Linux tool's, and
        every cell from the workers when there are any."""
        name = self.pack_both(*PACKAGES[1])[0]
        tools = self.work / "инструменты ß"
        tools.mkdir(exist_ok=True)
        exe = tools / "stubsim.exe"
        shutil.copyfile(self.stubsim_exe, exe)
        args = ["--matrix", "--json", "--html", "{page}", name]
        linux = self.linux("stubsim", [a.format(page="linux-cells.html") for a in args])
        self.assertEqual(linux.returncode, 0, linux.stderr.decode())
        cores = sorted(os.sched_getaffinity(0))
        # (what, the cores it may use, the workers it starts: None for one a core)
        rows = [("one core: the tool alone", cores[:1], 0),
                ("two cores: two workers", cores[:2], 2),
                ("every core", cores, None)]
        env = dict(self.prefix("win64").env, **UTF8_LOCALE, WINEDEBUG="-all,warn+debugstr")
        for what, cpus, workers in rows:
            with self.subTest(what):
                if len(cpus) < 2 and workers != 0:
                    self.skipTest("this computer has one core")
                page = f"ячейки-{len(cpus)}.html"
                run = run_command(["taskset", "-c", ",".join(map(str, cpus)), "wine", str(exe),
                                       *[a.format(page=page) for a in args]],
                                  env=env, cwd=self.work, check=False)
                notes = CELLS_NOTE.findall(run.stderr)
                self.assertEqual(len(notes), 1, run.stderr.decode(errors="replace"))
                without_note = subprocess.CompletedProcess(run.args, run.returncode, run.stdout,
                                                           CELLS_NOTE.sub(b"", run.stderr))
                self.assertSameRun(linux, without_note, what)
                self.assertEqual((self.work / page).read_bytes(),
                                 (self.work / "linux-cells.html").read_bytes(), what)
                cells, first, started, from_them, here = map(int, notes[0])
                if workers is None:
                    self.assertGreater(started, 1, what)
                    self.assertLessEqual(started, len(cpus), what)
                else:
                    self.assertEqual(started, workers, what)
                # The current Windows 10 row's two standard users' cells make the
                # decodes here first, whether workers start or not.
                self.assertEqual(first, 2, what)
                self.assertEqual((from_them, here), (cells - first, 0) if started else (0, cells - first), what)

    def test_matrix_workers_share_one_decode_call_by_call(self):
        """stubsim.exe's matrix decodes each installer once for all its
        workers: stubsim-cells-check, built with it, runs each package's
        matrix in three workers that join the decodes' shared memory, and
        holds every cell to its own whole run, call by call, memory calls
        included. Its lines are those of the Linux build's forked workers:
        the same decodes, the same runs answered from them, none parting."""
        def installer(seed):
            # Several of the stream's 128 KiB steps: text that packs well,
            # then bytes that do not.
            text = b"".join(b"line %d of the installer's own text\n" % (i % 700) for i in range(3000))
            return self.files["setup32.exe"] + text + random.Random(seed).randbytes(60000)
        (self.work / "shared32.exe").write_bytes(installer(1))
        (self.work / "shared64.exe").write_bytes(installer(2))
        made = self.linux("stubpack", ["--stub", "Stub32.exe", *BOTH, "-o", "shared-base.exe"])
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        described = self.linux("stubpack", ["--describe", "shared-base.exe"]).stdout.decode()
        records = {m[1]: int(m[2]) for m in re.finditer(r"^(installer(?:32|64)\.\w+) = (\d+)", described, re.M)}
        names = []
        for i, (what, options, _) in enumerate(SHARED_DECODES):
            name = f"shared-{i}.exe"
            made = self.linux("stubpack", ["--stub", "Stub32.exe", *options(records), "-o", name])
            self.assertEqual(made.returncode, 0, f"{what}: {made.stderr.decode()}")
            names.append(name)
        linux = subprocess.run([str(cells_check("host")), "--workers", "3", *names], cwd=self.work,
                               capture_output=True, check=False)
        env = dict(self.prefix("win64").env, **UTF8_LOCALE, WINEDEBUG="-all,warn+debugstr")
        windows = run_command(["wine", str(cells_check("win64")), "--workers", "3", *names],
                            env=env, cwd=self.work, check=False)
        self.assertEqual(linux.returncode, 0, linux.stdout.decode() + linux.stderr.decode())
        self.assertEqual(windows.returncode, 0, windows.stdout.decode() + windows.stderr.decode(errors="replace"))
        lines = windows.stdout.decode().splitlines()
        self.assertEqual(lines, linux.stdout.decode().splitlines())
        notes = CELLS_NOTE.findall(windows.stderr)
        self.assertEqual(len(notes), len(names), windows.stderr.decode(errors="replace"))
        for (what, _, decodes), line, note in zip(SHARED_DECODES, lines, notes):
            with self.subTest(what):
                cells, first, started, from_them, here = map(int, note)
                self.assertEqual((started, from_them, here), (3, cells - first, 0), what)
                line_decodes, replays = map(int, re.search(r"(\d+) decodes, (\d+) replays", line).groups())
                self.assertEqual(line_decodes, decodes, line)
                if decodes:
                    self.assertGreater(replays, decodes, line)
                self.assertIn("0 departures, shared, every cell its whole run's", line)

    def test_extracted_installer_is_the_installer(self):
        name = self.pack_both(*PACKAGES[1])[0]
        windows = self.windows("stubsim", ["--extract", "извлечено", name])
        self.assertEqual(windows.returncode, 0, windows.stderr.decode())
        extracted = list((self.work / "извлечено").iterdir())
        self.assertEqual([p.read_bytes() for p in extracted],
                         [(self.work / "表ソ64.exe").read_bytes()])

    def test_a_run_larger_than_a_32_bit_process_holds(self):
        """1.5 GiB of installer, packed to little: a run holds about 3 GiB,
        which a 32-bit stubsim.exe has no room for (it ended with exit code
        5); the 64-bit one gives the Linux outcome."""
        installer = self.work / "large-zeros.exe"
        with open(installer, "wb") as f:
            f.write(self.files["setup32.exe"])
            f.truncate(1536 * 1024 * 1024)
        try:
            packed = self.linux("stubpack", ["--stub", "Stub32.exe", "--installer32", installer.name,
                                             "--no64-allowed", "--preset", "0", "-o", "large-zeros-setup.exe"])
            self.assertEqual(packed.returncode, 0, packed.stderr.decode())
        finally:
            installer.unlink()
        args = ["--no-wow64", "large-zeros-setup.exe"]
        linux = self.linux("stubsim", args)
        self.assertEqual(linux.returncode, 0, linux.stderr.decode())
        self.assertSameRun(linux, self.windows("stubsim", args), "a run of 3 GiB")

    def test_refusals_are_the_linux_ones(self):
        for what, tool, args in REFUSALS:
            with self.subTest(what):
                if tool == "stubpack" and not {"--describe", "--stub"} & set(args):
                    args = ["--stub", "Stub32.exe", *args]
                linux = self.linux(tool, args)
                self.assertNotEqual(linux.returncode, 0, what)
                windows = self.windows(tool, args)
                self.assertSameRun(linux, windows, what)
        self.assertFalse(list(self.work.glob("*.tmp-*")), "a temporary file stayed behind")
        self.assertFalse((self.work / "x.exe").exists(), "a refused package was written")
        # An output that was an input left it as it was, under each of its names.
        for name in ("setup32.exe", "editor.ico"):
            self.assertEqual((self.work / name).read_bytes(), self.files[name], name)
        self.assertTrue((self.work / "ссылка.exe").samefile(self.work / "setup32.exe"))

    def test_a_path_windows_cannot_open_is_one_line_naming_it(self):
        rows = [
            # (what, arguments, the name the line must hold)
            ("an output name Windows refuses", ["--installer32", "setup32.exe", "-o", "bad|name.exe"],
             "bad|name.exe"),
            ("an installer name Windows refuses", ["--installer32", "a<b>.exe", "-o", "x.exe"], "a<b>.exe"),
            ("a drive that is not there", ["--installer32", "Q:\\нет\\setup.exe", "-o", "x.exe"],
             "Q:\\нет\\setup.exe"),
        ]
        for what, args, name in rows:
            with self.subTest(what):
                run = self.windows("stubpack", ["--stub", "Stub32.exe", *args])
                err = run.stderr.decode()
                self.assertEqual(run.returncode, 1, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("stubpack: ") and name in err, err)
        self.assertFalse(list(self.work.glob("*.tmp-*")), "a temporary file stayed behind")

    def test_version_and_the_stub_beside_the_tool(self):
        digest = hashlib.sha256(self.stub.read_bytes()).hexdigest()
        for tool in ("stubpack", "stubsim"):
            with self.subTest(tool):
                run = self.windows(tool, ["--version"])
                lines = run.stdout.decode().splitlines()
                self.assertEqual(run.returncode, 0, run.stderr.decode())
                self.assertRegex(lines[0], rf"^{tool} \d+\.\d+\.\d+$")
                self.assertTrue(lines[1].startswith("stub: Z:\\") and lines[1].endswith("\\Stub32.exe"),
                                lines)
                self.assertEqual(lines[2], f"stub SHA-256: {digest}")
        # Without --stub, stubpack.exe packs the Stub32.exe beside it.
        options = ["--installer32", "setup32.exe", "-o", "{out}"]
        linux = self.linux("stubpack", ["--stub", "Stub32.exe", *[o.format(out="l.exe") for o in options]])
        windows = self.windows("stubpack", [o.format(out="w.exe") for o in options])
        self.assertSameRun(linux, windows, "packing without --stub")
        self.assertEqual((self.work / "w.exe").read_bytes(), (self.work / "l.exe").read_bytes())

    def test_full_windows_paths(self):
        """Drive-letter paths, as a Windows user types them, outside ASCII."""
        prefix = self.prefix("win64")
        folder = self.work / "Загрузки"
        folder.mkdir(exist_ok=True)
        (folder / "установщик.exe").write_bytes((self.work / "setup32.exe").read_bytes())
        win = prefix.to_windows
        run = self.windows("stubpack", ["--stub", win(self.work / "Stub32.exe"), "--installer32",
                                        win(folder / "установщик.exe"), "-o",
                                        win(folder / "Установка.exe")], cwd=self._packages)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        linux = self.linux("stubpack", ["--stub", "Stub32.exe", "--installer32", "setup32.exe",
                                        "-o", "full-paths.exe"])
        self.assertEqual(linux.returncode, 0, linux.stderr.decode())
        self.assertEqual((folder / "Установка.exe").read_bytes(),
                         (self.work / "full-paths.exe").read_bytes())


if __name__ == "__main__":
    unittest.main()
