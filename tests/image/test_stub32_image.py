#!/usr/bin/env python3
"""Checks on the built Stub32.exe: what Windows and the package builder rely
on in its headers, its layout, its imports and its resources.

Usage: test_stub32_image.py PATH/TO/Stub32.exe [PATH/TO/Stub32-admin-double.exe] [unittest options]
"""

import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peimage  # noqa: E402

EXE = None  # set by main()
SIZE_BUDGET = 35328  # the smallest stub of its kind that we know of

LOCATOR = range(128, 152)  # the package builder's 24-byte locator
FREE_AREA = range(128, 256)  # between the DOS stub and the PE header

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_FILE_32BIT_MACHINE = 0x0100
IMAGE_FILE_DLL = 0x2000
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
SCN_EXECUTE = 0x20000000

# Every import by name, each present in every Windows since 95: an import
# the loader cannot resolve stops the exe before it can show any message.
# A new import is added here on purpose, after checking that it is that old.
ALLOWED_IMPORTS = {
    "kernel32.dll": {
        "CloseHandle", "CreateFileA", "CreateProcessA", "DeleteFileA", "ExitProcess",
        "FindClose", "FindFirstFileA", "GetACP", "GetCommandLineA", "GetCurrentProcess",
        "GetCurrentProcessId", "GetExitCodeProcess", "GetFileSize", "GetLastError",
        "GetFileInformationByHandle", "CreateFileMappingA", "MapViewOfFile", "UnmapViewOfFile",
        "CreateDirectoryA", "RemoveDirectoryA", "FindNextFileA", "GetTickCount", "GetModuleFileNameA", "GetModuleHandleA", "GetProcAddress",
        "GetProcessHeap", "GetSystemDirectoryA", "GetTempPathA", "GetVersionExA", "HeapAlloc",
        "HeapFree", "HeapReAlloc", "LoadLibraryA", "MultiByteToWideChar", "ReadFile",
        "SetFilePointer", "TerminateProcess", "VirtualAlloc", "VirtualFree",
        "WaitForSingleObject", "WideCharToMultiByte", "WriteFile",
    },
    "user32.dll": {"CharNextA", "MessageBoxA"},
    "advapi32.dll": {"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"},
}
# Looked up at run time: missing on some supported Windows versions (a static
# import would stop the exe from loading there), or in a DLL the stub binds
# late, or needed only on the Windows versions that have them.
LATE_BOUND = {"IsWow64Process", "CheckTokenMembership", "SetDefaultDllDirectories",
              "WNetGetUniversalNameA", "AllocateAndInitializeSid", "FreeSid",
              "ShellExecuteExA", "GetTempPath2A", "GetProcessWindowStation",
              "GetUserObjectInformationA", "ProcessIdToSessionId", "NtAreMappedFilesTheSame",
              "SystemFunction036", "SetSecurityInfo"}

SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Windows Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10
}
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WINDOWS_SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"

LANG_EN_US = 1033
STRING_KEYS = ["CompanyName", "FileDescription", "FileVersion", "InternalName",
               "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
               "ProductVersion", "Comments"]
# Room for package builders that patch in place: exactly this many characters
# (stubpack writes the block afresh and needs none of it).
FIXED_LENGTHS = {"CompanyName": 28, "FileDescription": 37, "FileVersion": 10,
                 "LegalCopyright": 38}


def load():
    if not EXE or not os.path.isfile(EXE):
        raise AssertionError(
            "%s does not exist: build the product first "
            "(cmake --preset win32 && cmake --build --preset win32)" % EXE)
    with open(EXE, "rb") as f:
        data = f.read()
    return data, peimage.PeImage(data)


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data, cls.pe = load()


class Headers(ImageTest):
    def test_is_a_32_bit_x86_gui_program(self):
        pe = self.pe
        self.assertEqual(pe.machine, 0x14C, "i386")
        self.assertEqual(pe.magic, 0x10B, "PE32")
        self.assertEqual(pe.subsystem, 2, "Windows GUI")
        self.assertTrue(pe.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE)
        self.assertTrue(pe.characteristics & IMAGE_FILE_32BIT_MACHINE)
        self.assertFalse(pe.characteristics & IMAGE_FILE_DLL)
        entry = pe.section_at(pe.entry_point)
        self.assertIsNotNone(entry, "entry point outside every section")
        self.assertTrue(entry.characteristics & SCN_EXECUTE, "entry point in %s" % entry.name)

    def test_large_address_aware_and_nothing_else_changed(self):
        # 4 GiB of address space under WOW64 for an installer held whole in
        # memory; the other flags as the linker has always set them (the
        # symbol, line and debug data stripped).
        self.assertTrue(self.pe.characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE)
        self.assertEqual(self.pe.characteristics, 0x032E)
        self.assertEqual(self.pe.dll_characteristics, DYNAMIC_BASE | NX_COMPAT)

    def test_starts_on_windows_95_and_nt_4(self):
        pe = self.pe
        self.assertEqual((pe.os_major, pe.os_minor), (4, 0))
        self.assertEqual((pe.subsystem_major, pe.subsystem_minor), (4, 0))

    def test_keeps_address_space_randomisation_and_nx(self):
        pe = self.pe
        self.assertTrue(pe.dll_characteristics & DYNAMIC_BASE)
        self.assertTrue(pe.dll_characteristics & NX_COMPAT)
        self.assertFalse(pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        self.assertNotEqual(pe.directory(peimage.DIR_BASERELOC)[1], 0, "no relocations")

    def test_unsigned_no_checksum_no_timestamp_no_debug_data(self):
        pe = self.pe
        self.assertEqual(pe.directory(peimage.DIR_SECURITY), (0, 0), "certificate directory")
        self.assertEqual(pe.checksum, 0)
        self.assertEqual(pe.timestamp, 0, "reproducible builds carry no link time")
        self.assertEqual(pe.directory(peimage.DIR_DEBUG), (0, 0))
        self.assertEqual(pe.symbol_table, 0, "not stripped")
        # No C run-time start-up, hence no thread-local storage callbacks.
        self.assertEqual(pe.directory(peimage.DIR_TLS), (0, 0))


class Layout(ImageTest):
    def test_pe_header_at_256(self):
        self.assertEqual(self.pe.e_lfanew, 256)

    def test_bytes_128_to_255_are_zero(self):
        area = self.data[FREE_AREA.start:FREE_AREA.stop]
        nonzero = [FREE_AREA.start + i for i, b in enumerate(area) if b]
        self.assertEqual(nonzero, [], "non-zero bytes where the locator goes")

    def test_headers_fit_before_the_first_section(self):
        pe = self.pe
        self.assertLessEqual(pe.headers_end, pe.size_of_headers)
        for s in pe.sections:
            if s.raw_size:
                self.assertGreaterEqual(s.raw_pointer, pe.size_of_headers, s.name)
                self.assertNotIn(s.raw_pointer, LOCATOR, s.name)

    def test_file_ends_with_its_last_section(self):
        # Anything after it would be taken for the start of the package.
        end = max(s.raw_pointer + s.raw_size for s in self.pe.sections if s.raw_size)
        self.assertEqual(len(self.data), end)

    def test_size_within_budget(self):
        size = len(self.data)
        print("\nStub32.exe: %d bytes (budget %d, %d left)" % (size, SIZE_BUDGET,
                                                               SIZE_BUDGET - size))
        for s in self.pe.sections:
            print("  %-8s %6d bytes in the file" % (s.name, s.raw_size))
        self.assertLessEqual(size, SIZE_BUDGET)


class Imports(ImageTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.imports = cls.pe.imports()

    def test_only_the_listed_functions_of_the_system_dlls(self):
        # No C run-time DLL: not every Windows 95 has msvcrt.dll.
        self.assertLessEqual(set(self.imports), set(ALLOWED_IMPORTS))
        for dll in ("kernel32.dll", "user32.dll"):
            self.assertIn(dll, self.imports)
        for dll, functions in self.imports.items():
            unlisted = set(f for f in functions if isinstance(f, str)) - ALLOWED_IMPORTS[dll]
            self.assertEqual(unlisted, set(), "%s imports functions not listed" % dll)

    def test_late_bound_functions_are_not_imported(self):
        imported = {f for functions in self.imports.values() for f in functions}
        self.assertEqual(imported & LATE_BOUND, set())
        # ... but looked up by name, so each name is in the file.
        for name in sorted(LATE_BOUND):
            self.assertIn(name.encode() + b"\0", self.data, name)

    def test_the_administrator_double_of_the_test_build_is_not_linked_in(self):
        # Stub32-admin-double.exe reads its answer from the environment.
        self.assertNotIn(b"STUB_TEST_ADMINISTRATOR", self.data)
        imported = {f for functions in self.imports.values() for f in functions}
        self.assertNotIn("GetEnvironmentVariableA", imported)

    def test_by_name_and_ansi_only(self):
        for dll, functions in self.imports.items():
            for f in functions:
                self.assertIsInstance(f, str, "%s imported by ordinal" % dll)
                self.assertFalse(f[-1] == "W" and f[-2].islower(),
                                 "%s!%s is a wide entry point" % (dll, f))


class Resources(ImageTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.resources = cls.pe.resources()

    def one(self, rtype, name):
        found = [r for r in self.resources if r.type == rtype and r.name == name]
        self.assertEqual(len(found), 1, "resource type %s name %r" % (rtype, name))
        self.assertEqual(found[0].language, LANG_EN_US)
        return found[0].data

    def version(self):
        root, end = peimage.parse_version_node(self.one(peimage.RT_VERSION, 1))
        return root

    def string_table(self):
        files = [c for c in self.version().children if c.key == "StringFileInfo"]
        self.assertEqual(len(files), 1)
        self.assertEqual([t.key for t in files[0].children], ["040904E4"])
        return files[0].children[0]

    def test_exactly_manifest_icon_and_version(self):
        kinds = sorted((r.type, r.name) for r in self.resources if r.type != peimage.RT_ICON)
        self.assertEqual(kinds, [(peimage.RT_GROUP_ICON, "MAINICON"), (peimage.RT_VERSION, 1),
                                 (peimage.RT_MANIFEST, 1)])
        self.assertEqual(len([r for r in self.resources if r.type == peimage.RT_ICON]), 1)
        for r in self.resources:
            self.assertEqual(r.language, LANG_EN_US, "%s %r" % (r.type, r.name))

    # ---- manifest --------------------------------------------------------------

    def manifest(self):
        raw = self.one(peimage.RT_MANIFEST, 1)
        text = raw.decode("utf-8")  # strict: the manifest is UTF-8
        self.assertRegex(text.lstrip("\ufeff"), r'^<\?xml[^>]*encoding="UTF-8"')
        return text, ET.fromstring(raw)

    def test_manifest_names_the_package_builder(self):
        _, root = self.manifest()
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        self.assertEqual(root.get("manifestVersion"), "1.0")
        description = root.find(ASM_V1 + "description")
        self.assertIsNotNone(description)
        product = {s.key: s.text() for s in self.string_table().children}["ProductName"]
        self.assertIn(product, description.text)

    def test_manifest_declares_the_five_windows_versions(self):
        _, root = self.manifest()
        entries = root.findall(COMPAT + "compatibility/" + COMPAT + "application/" +
                               COMPAT + "supportedOS")
        ids = [e.get("Id").lower() for e in entries]
        self.assertEqual(sorted(ids), sorted(SUPPORTED_OS))

    def test_manifest_runs_as_invoker(self):
        _, root = self.manifest()
        levels = [e for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
        self.assertEqual(len(levels), 1)
        self.assertEqual(levels[0].get("level"), "asInvoker")
        self.assertEqual(levels[0].get("uiAccess"), "false")
        trust = [e for e in root if e.tag.endswith("}trustInfo")]
        self.assertEqual(len(trust), 1, "requestedExecutionLevel outside trustInfo")
        self.assertIn(levels[0], list(trust[0].iter()))

    def test_manifest_is_dpi_aware(self):
        _, root = self.manifest()
        aware = root.find(ASM_V3 + "application/" + ASM_V3 + "windowsSettings/" +
                          WINDOWS_SETTINGS_2005 + "dpiAware")
        self.assertIsNotNone(aware, "dpiAware in the 2005 windowsSettings namespace")
        self.assertEqual(aware.text.strip(), "true")

    def test_manifest_asks_for_utf8_as_the_ansi_code_page(self):
        _, root = self.manifest()
        pages = [e for e in root.iter() if e.tag.endswith("}activeCodePage")]
        self.assertEqual(len(pages), 1)
        settings = root.find(ASM_V3 + "application/" + ASM_V3 + "windowsSettings")
        self.assertIn(pages[0], list(settings), "activeCodePage inside application/windowsSettings")
        self.assertEqual(pages[0].tag, WINDOWS_SETTINGS_2019 + "activeCodePage")
        self.assertEqual(pages[0].text.strip(), "UTF-8")

    def test_manifest_is_stored_without_comments_or_blanks_between_tags(self):
        # Every package carries these bytes: the source's comments stay in
        # the source, whatever they hold (a hyphen too).
        text, _ = self.manifest()
        self.assertNotIn("<!--", text)
        self.assertNotRegex(text, r">\s+<")
        self.assertEqual(text, text.strip())

    def test_manifest_has_no_common_controls_dependency(self):
        text, root = self.manifest()
        self.assertEqual([e.tag for e in root.iter() if e.tag.endswith("}dependency")], [])
        self.assertNotIn("common-controls", text.lower())

    # ---- icon ------------------------------------------------------------------

    def test_icon_is_one_32x32_image_with_8_bits_per_pixel(self):
        group = self.one(peimage.RT_GROUP_ICON, "MAINICON")
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 1))
        self.assertEqual(len(group), 6 + 14)
        width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from(
            "<BBBBHHIH", group, 6)
        self.assertEqual((width, height, colours, planes, bits), (32, 32, 0, 1, 8))

        image = self.one(peimage.RT_ICON, icon_id)
        self.assertEqual(len(image), size)
        (header, bmp_width, bmp_height, bmp_planes, bmp_bits, compression, _, _, _, used,
         _) = struct.unpack_from("<IiiHHIIiiII", image)
        self.assertEqual((header, bmp_width, bmp_height, bmp_planes, bmp_bits, compression),
                         (40, 32, 64, 1, 8, 0))  # height counts colour rows and mask rows
        palette = 4 * (used or 256)
        self.assertEqual(len(image), 40 + palette + 32 * 32 + 32 * 4)

    # ---- version block ---------------------------------------------------------

    def test_version_fixed_part(self):
        root = self.version()
        self.assertEqual(root.key, "VS_VERSION_INFO")
        self.assertEqual(len(root.value), 52)
        (signature, struct_version, _, _, _, _, flags_mask, flags, file_os, file_type,
         subtype, _, _) = struct.unpack("<13I", root.value)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual(struct_version, 0x00010000)
        self.assertEqual((flags_mask, flags, file_os, file_type, subtype),
                         (0x3F, 0, 4, 1, 0))

    def test_version_translation_is_us_english_code_page_1252(self):
        files = [c for c in self.version().children if c.key == "VarFileInfo"]
        self.assertEqual(len(files), 1)
        [var] = files[0].children
        self.assertEqual(var.key, "Translation")
        self.assertEqual(var.value, struct.pack("<HH", 0x0409, 1252))

    def test_version_strings_in_order(self):
        strings = self.string_table().children
        self.assertEqual([s.key for s in strings], STRING_KEYS)
        for s in strings:
            self.assertTrue(s.is_text, s.key)
        values = {s.key: s.text() for s in strings}
        self.assertEqual(values["InternalName"], "Setup")
        self.assertEqual(values["LegalTrademarks"], "")
        self.assertEqual(values["OriginalFilename"], "")
        self.assertNotEqual(values["ProductName"].strip(), "")
        self.assertNotEqual(values["ProductVersion"].strip(), "")
        self.assertIn(values["ProductName"], values["Comments"])

    def test_version_fields_the_package_builder_overwrites_have_fixed_lengths(self):
        strings = {s.key: s for s in self.string_table().children}
        for key, length in FIXED_LENGTHS.items():
            with self.subTest(key=key):
                node = strings[key]
                self.assertEqual(len(node.text()), length)
                # The stored value is the text and its NUL, nothing beyond.
                self.assertEqual(node.value_length, length + 1)
                self.assertEqual(node.value[2 * length:], b"\0\0")


class TestBuild(unittest.TestCase):
    """The test build (Stub32-admin-double.exe) says that it is one, by a
    resource of type TESTBUILD, which the package builder refuses as a
    stub; the product has none. Otherwise their resources are the same."""

    def test_only_the_test_build_carries_the_mark(self):
        if not TEST_BUILD:
            self.skipTest("no test build given")
        with open(EXE, "rb") as f:
            product = peimage.PeImage(f.read()).resources()
        with open(TEST_BUILD, "rb") as f:
            test_build = peimage.PeImage(f.read()).resources()
        marks = [r for r in test_build if r.type == "TESTBUILD"]
        self.assertEqual(len(marks), 1)
        self.assertIn(b"STUB_TEST_ADMINISTRATOR", marks[0].data)
        self.assertEqual([r for r in product if r.type == "TESTBUILD"], [])
        self.assertEqual([(r.type, r.name, r.data) for r in test_build if r.type != "TESTBUILD"],
                         [(r.type, r.name, r.data) for r in product])


TEST_BUILD = None  # set by main()


def main():
    global EXE, TEST_BUILD
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    EXE = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        TEST_BUILD = sys.argv.pop(1)
    if not os.path.isfile(EXE):
        print("FAIL: %s does not exist: build the product first "
              "(cmake --preset win32 && cmake --build --preset win32)" % EXE, file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
