"""A small reader of 32-bit PE files for the image checks: headers, sections,
data directories, imports and the resource tree. Every read is bounds-checked
and a malformed file raises ValueError. Standard library only."""

import dataclasses
import struct

DIR_IMPORT = 1
DIR_RESOURCE = 2
DIR_SECURITY = 4
DIR_BASERELOC = 5
DIR_DEBUG = 6
DIR_TLS = 9

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


@dataclasses.dataclass
class Section:
    name: str
    virtual_address: int
    virtual_size: int
    raw_pointer: int
    raw_size: int
    characteristics: int


@dataclasses.dataclass
class Resource:
    type: object  # int id or str name
    name: object
    language: int
    data: bytes


class PeImage:
    def __init__(self, data):
        self.data = bytes(data)
        if self.u16(0) != 0x5A4D:
            raise ValueError("no MZ signature")
        self.e_lfanew = self.u32(0x3C)
        if self.u32(self.e_lfanew) != 0x00004550:
            raise ValueError("no PE signature at e_lfanew")
        coff = self.e_lfanew + 4
        (self.machine, self.section_count, self.timestamp, self.symbol_table, self.symbol_count,
         self.optional_size, self.characteristics) = self.unpack("<HHIIIHH", coff)
        self.optional_offset = coff + 20
        o = self.optional_offset
        self.magic = self.u16(o)
        if self.magic != 0x10B:
            raise ValueError("not PE32 (magic 0x%X)" % self.magic)
        self.entry_point = self.u32(o + 16)
        self.image_base = self.u32(o + 28)
        self.section_alignment, self.file_alignment = self.unpack("<II", o + 32)
        (self.os_major, self.os_minor, self.image_major, self.image_minor,
         self.subsystem_major, self.subsystem_minor) = self.unpack("<6H", o + 40)
        self.size_of_image, self.size_of_headers, self.checksum = self.unpack("<III", o + 56)
        self.subsystem, self.dll_characteristics = self.unpack("<HH", o + 68)
        count = self.u32(o + 92)
        if 96 + 8 * count > self.optional_size:
            raise ValueError("data directories run past the optional header")
        self.directories = [self.unpack("<II", o + 96 + 8 * i) for i in range(count)]
        self.section_table_offset = o + self.optional_size
        self.sections = []
        for i in range(self.section_count):
            s = self.section_table_offset + 40 * i
            name = self.slice(s, 8).rstrip(b"\0").decode("ascii", "replace")
            vsize, vaddr, rsize, rptr = self.unpack("<IIII", s + 8)
            self.sections.append(Section(name, vaddr, vsize, rptr, rsize, self.u32(s + 36)))
        self.headers_end = self.section_table_offset + 40 * self.section_count

    # ---- raw reads -----------------------------------------------------------

    def slice(self, offset, length):
        if offset < 0 or length < 0 or offset + length > len(self.data):
            raise ValueError("read of %d bytes at 0x%X runs past the file" % (length, offset))
        return self.data[offset:offset + length]

    def unpack(self, fmt, offset):
        return struct.unpack(fmt, self.slice(offset, struct.calcsize(fmt)))

    def u16(self, offset):
        return self.unpack("<H", offset)[0]

    def u32(self, offset):
        return self.unpack("<I", offset)[0]

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def rva_to_offset(self, rva):
        for s in self.sections:
            if s.virtual_address <= rva < s.virtual_address + max(s.virtual_size, s.raw_size):
                delta = rva - s.virtual_address
                if delta >= s.raw_size:
                    raise ValueError("RVA 0x%X has no file data" % rva)
                return s.raw_pointer + delta
        raise ValueError("RVA 0x%X lies in no section" % rva)

    def c_string(self, rva):
        start = self.rva_to_offset(rva)
        end = self.data.find(b"\0", start)
        if end < 0:
            raise ValueError("unterminated string at RVA 0x%X" % rva)
        return self.data[start:end].decode("ascii")

    def section_at(self, rva):
        for s in self.sections:
            if s.virtual_address <= rva < s.virtual_address + max(s.virtual_size, s.raw_size):
                return s
        return None

    # ---- imports -------------------------------------------------------------

    def imports(self):
        """{dll name in lower case: [function name, or ('ordinal', n)]}"""
        rva, size = self.directory(DIR_IMPORT)
        result = {}
        if rva == 0:
            return result
        at = self.rva_to_offset(rva)
        while True:
            lookup, _, _, name_rva, thunk = self.unpack("<IIIII", at)
            if lookup == 0 and name_rva == 0 and thunk == 0:
                return result
            functions = []
            entry = self.rva_to_offset(lookup or thunk)
            while True:
                value = self.u32(entry)
                if value == 0:
                    break
                if value & 0x80000000:
                    functions.append(("ordinal", value & 0xFFFF))
                else:
                    functions.append(self.c_string(value + 2))  # past the hint
                entry += 4
            result[self.c_string(name_rva).lower()] = functions
            at += 20

    # ---- resources -----------------------------------------------------------

    def resources(self):
        """Every leaf of the resource tree as a Resource."""
        rva, size = self.directory(DIR_RESOURCE)
        if rva == 0:
            return []
        base = self.rva_to_offset(rva)
        leaves = []

        def entries(offset):
            named, ids = self.unpack("<HH", offset + 12)
            for i in range(named + ids):
                key, target = self.unpack("<II", offset + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    key = self.slice(at + 2, 2 * self.u16(at)).decode("utf-16-le")
                yield key, target

        for rtype, t in entries(base):
            if not t & 0x80000000:
                raise ValueError("resource type without a name level")
            for name, n in entries(base + (t & 0x7FFFFFFF)):
                if not n & 0x80000000:
                    raise ValueError("resource name without a language level")
                for language, leaf in entries(base + (n & 0x7FFFFFFF)):
                    if leaf & 0x80000000:
                        raise ValueError("resource tree deeper than three levels")
                    data_rva, data_size, _, _ = self.unpack("<IIII", base + leaf)
                    data = self.slice(self.rva_to_offset(data_rva), data_size)
                    leaves.append(Resource(rtype, name, language, data))
        return leaves


@dataclasses.dataclass
class VersionNode:
    key: str
    value_length: int  # wValueLength as stored: words for text, bytes otherwise
    is_text: bool
    value: bytes
    children: list

    def text(self):
        """The text value up to its terminating NUL."""
        return self.value.decode("utf-16-le").split("\0", 1)[0]


def parse_version_node(data, offset=0):
    """One node of a VS_VERSIONINFO tree; returns (node, offset past it)."""
    def align(at):
        return (at + 3) & ~3

    if offset + 6 > len(data):
        raise ValueError("version node header past the end")
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    if length < 6 or end > len(data):
        raise ValueError("version node of bad length %d at %d" % (length, offset))
    at = offset + 6
    key_end = at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end + 2 > end:
            raise ValueError("unterminated version key at %d" % offset)
    key = data[at:key_end].decode("utf-16-le")
    at = align(key_end + 2)
    value_bytes = value_length * 2 if value_type == 1 else value_length
    if at + value_bytes > end:
        raise ValueError("version value of %r runs past its node" % key)
    value = data[at:at + value_bytes]
    at = align(at + value_bytes)
    children = []
    while at < end:
        child, at = parse_version_node(data, at)
        at = align(at)
        children.append(child)
    return VersionNode(key, value_length, value_type == 1, value, children), end
