#!/usr/bin/env python3
"""Names and texts outside the ANSI code page, under Wine's 1252 and
Windows 10: the stub's manifest makes its ...A calls speak UTF-8, so a
stub in a Cyrillic or Japanese folder (the Japanese name with 0x5C trail
bytes in Shift-JIS: 表 and ソ) starts its installer, whose wide command line
carries both paths whole, also from a path of 127 Japanese characters, and
a refused version shows the package's message in Cyrillic or Japanese
exactly. In both kinds of prefix.

Wine takes the arguments from the Unix command line in the locale's
encoding: the runs here have a UTF-8 locale."""

import unittest

from harness.build import built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.records import OWN_FOLDER, read_probe, without_own_folder
from harness.templates import KINDS

UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}

# 127 characters, about 300 bytes in UTF-8: more than the 261 bytes that
# hold 260 characters of a code page of one or two bytes a character.
LONG_JAPANESE = ("C:\\users\\Public\\Downloads\\packages\\" + "ダウンロード" * 7 + "\\"
                 + "ソフトウェア" * 7 + "\\表ソ.exe")
assert len(LONG_JAPANESE) == 127 and len(LONG_JAPANESE.encode()) > 261

MESSAGES = [
    # (message, what it shows on Windows 10)
    ("Установка не работает на %USER%. Обратитесь к поставщику.",
     "Установка не работает на Windows 10. Обратитесь к поставщику."),
    ("このセットアップは %USER% では動作しません（表ソ）。",
     "このセットアップは Windows 10 では動作しません（表ソ）。"),
]


def setUpModule():
    shared().prepare()


class Names(SharedPrefixTestCase):

    PREFIX_KINDS = KINDS

    def run_stub(self, kind, exe, args=(), package=None):
        folder = exe.rsplit("\\", 1)[0]
        prefix = self.prefix(kind, folders=(folder,))
        prefix.set_windows_version("win10")
        if package is None:
            package = self.package("names", installer32=built_exe("probe.exe", "PROBE_EXE"))
        prefix.place(package, exe)
        record = prefix.probe_record("names")
        temp_before = prefix.temp_files()
        env = dict(prefix.probe_env(record), **UTF8_LOCALE)
        result = prefix.run(exe, args, cwd="C:\\", env=env)
        return prefix, result, record, temp_before

    def test_a_stub_in_a_folder_outside_the_code_page_starts_its_installer(self):
        rows = [
            # (stub's path, arguments)
            ("C:\\users\\Иван\\Установка.exe", ["/dir", "D:\\Программы"]),
            ("C:\\ダウンロード\\表ソ.exe", ["/dir", "D:\\予定"]),
            (LONG_JAPANESE, ["/dir", "D:\\予定"]),
        ]
        for kind in KINDS:
            for exe, args in rows:
                with self.subTest(kind=kind, exe=exe):
                    prefix, result, record, temp_before = self.run_stub(kind, exe, args)
                    probe = self.assertProbeRan(result, record)
                    name = exe.rsplit("\\", 1)[1]
                    copy = prefix.temp_windows.rstrip("\\") + "\\" + name
                    self.assertRegex(probe["module_path_w"], OWN_FOLDER)
                    self.assertEqual(without_own_folder(probe["command_line_w"]),
                                     f'"{copy}" "{exe}" ' + " ".join(args))
                    self.assertEqual(without_own_folder(probe["module_path_w"]).lower(),
                                     copy.lower())
                    self.assertEqual(probe["current_folder_w"].lower(),
                                     exe.rsplit("\\", 1)[0].lower())
                    # Waited for and deleted.
                    self.assertEqual(prefix.temp_files(), temp_before)

    def test_a_refused_version_shows_the_message_in_its_own_script(self):
        probe = built_exe("probe.exe", "PROBE_EXE")
        exe = "C:\\users\\Иван\\Установка.exe"
        for kind in KINDS:
            for message, shown in MESSAGES:
                with self.subTest(kind=kind, message=message):
                    package = self.package("refused", "--windows", "win7",
                                           "--windows-message", message, installer32=probe)
                    prefix, result, record, _ = self.run_stub(kind, exe, package=package)
                    self.assertBoxes(result, [(exe, shown)])
                    # ERROR_INSTALL_REJECTED (1654), its low byte.
                    self.assertEqual(result.exit_code, 1654 & 0xFF)
                    self.assertEqual(read_probe(record), [])


if __name__ == "__main__":
    unittest.main()
