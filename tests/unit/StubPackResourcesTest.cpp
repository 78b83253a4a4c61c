// stubpack: the package's resources written afresh: the resource section
// and the headers that describe it.
#include "StubPackFixture.h"

#include "Icon.h"

namespace {

using namespace stubpack::test;
using toolcommon::PeResourceKey;

std::uint32_t Field32(const Bytes& b, std::size_t at) { return U32(b, at); }

// ---- The section and its headers -------------------------------------------------

TEST(StubPackResources, OnlyTheResourcesAndTheHeadersThatDescribeThemChange) {
    const Bytes stubBytes = PeStub();
    stubpack::PackOptions o = Options();
    o.version.strings = {{"CompanyName", std::string(3000, 'C')}};  // the section grows past a page
    const Bytes f = Build({stubBytes, stub::test::AsProgram(TextPayload(5000)), std::nullopt}, o).file;
    const std::size_t rsrc = kSectionsAt + 40, reloc = kSectionsAt + 80;
    const std::uint32_t tree = Field32(f, rsrc + 8), raw = Field32(f, rsrc + 16);
    const std::uint32_t relocRva = Field32(f, reloc + 12);

    // The fields that describe the new section, and nothing else of the headers.
    const std::set<std::size_t> described = {rsrc + 8, rsrc + 16, reloc + 12, reloc + 20, kOptionalAt + 8,
                                             kOptionalAt + 56, kOptionalAt + 96 + 8 * 2 + 4, kOptionalAt + 96 + 8 * 5};
    for (std::size_t i = 0; i < 0x600; ++i) {
        if (i >= 128 && i < 152) continue;
        bool field = false;
        for (std::size_t at : described) field |= i >= at && i < at + 4;
        if (!field) {
            ASSERT_EQ(f[i], stubBytes[i]) << "byte " << i << " of the headers and the code";
        }
    }
    EXPECT_GT(tree, 3000u * 2);
    EXPECT_EQ(raw % 0x200, 0u);
    EXPECT_GE(raw, tree);
    EXPECT_EQ(Field32(f, kOptionalAt + 96 + 8 * 2 + 4), tree) << "the resource directory's size";
    EXPECT_EQ(relocRva, kRsrcRva + (tree + 0xFFF) / 0x1000 * 0x1000) << "the relocations follow on the next page";
    EXPECT_EQ(Field32(f, kOptionalAt + 96 + 8 * 5), relocRva) << "the relocation directory follows its section";
    EXPECT_EQ(Field32(f, reloc + 20), 0x600 + raw);
    EXPECT_EQ(Field32(f, kOptionalAt + 56), relocRva + 0x1000) << "SizeOfImage";
    EXPECT_EQ(Field32(f, kOptionalAt + 8), 0x200 + raw) << "SizeOfInitializedData";
    EXPECT_EQ(Bytes(f.begin() + 0x600 + raw, f.begin() + 0x600 + raw + 12),
              Bytes(stubBytes.end() - 0x200, stubBytes.end() - 0x200 + 12))
        << "the relocations themselves are the stub's";
    EXPECT_EQ(U32(f, kLocator), 0x600 + raw + 0x200) << "the package follows the rebuilt stub";

    // The other resources stay as they were, and the same inputs give the same bytes.
    auto before = FixtureResources(), after = ResourcesOf(f);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i].type.id != stubpack::kRtVersion) {
            EXPECT_EQ(after[i].data, before[i].data) << i;
        }
    }
    EXPECT_EQ(Build({stubBytes, stub::test::AsProgram(TextPayload(5000)), std::nullopt}, o).file, f);
}

// The directories of a tree depth first, as Windows' lookup takes them: the
// named count of each header, its whole count, and whether exactly the
// entries that count says are named carry the name bit.
using Directory = std::tuple<std::size_t, std::size_t, bool>;
void Directories(const Bytes& tree, std::size_t at, std::vector<Directory>& out) {
    const std::size_t named = U16(tree, at + 12), total = named + U16(tree, at + 14);
    bool keyed = true;
    for (std::size_t i = 0; i < total; ++i) keyed &= bool(U32(tree, at + 16 + 8 * i) & 0x80000000u) == (i < named);
    out.emplace_back(named, total, keyed);
    for (std::size_t i = 0; i < total; ++i)
        if (std::uint32_t target = U32(tree, at + 20 + 8 * i); target & 0x80000000u)
            Directories(tree, target & 0x7FFFFFFFu, out);
}

TEST(StubPackResources, TheTreeKeepsNamedEntriesFirstAndEveryKeyInOrder) {
    std::vector<toolcommon::PeResourceItem> items = {
        {{10, std::nullopt}, {7, std::nullopt}, 1033, 0, {1}},
        {{10, std::nullopt}, {0, u"ZED"}, 1033, 0, {2, 2}},
        {{0, u"TESTBUILD"}, {1, std::nullopt}, 1033, 0, {3}},
        {{10, std::nullopt}, {0, u"ALPHA"}, 1031, 0, {4}},
        {{10, std::nullopt}, {0, u"ALPHA"}, 1033, 1252, {5, 5, 5}},
        {{3, std::nullopt}, {2, std::nullopt}, 1033, 0, {6}},
    };
    Bytes stubBytes = PeStub(items);
    auto read = ResourcesOf(stubBytes);
    std::vector<std::tuple<std::u16string, std::uint32_t, std::u16string, std::uint32_t, std::uint32_t, Bytes>> got;
    for (const auto& r : read)
        got.emplace_back(r.type.name.value_or(u""), r.type.id, r.name.name.value_or(u""), r.name.id, r.language, r.data);
    decltype(got) expected = {
        {u"TESTBUILD", 0, u"", 1, 1033, {3}},  {u"", 3, u"", 2, 1033, {6}},
        {u"", 10, u"ALPHA", 0, 1031, {4}},     {u"", 10, u"ALPHA", 0, 1033, {5, 5, 5}},
        {u"", 10, u"ZED", 0, 1033, {2, 2}},    {u"", 10, u"", 7, 1033, {1}},
    };
    EXPECT_EQ(got, expected);
    for (const auto& r : read) EXPECT_EQ(r.codePage, r.data == Bytes({5, 5, 5}) ? 1252u : 0u) << "the data entry's code page";
    auto pe = toolcommon::ReadPe(stubBytes);
    ASSERT_TRUE(pe);
    auto found = toolcommon::FindResource(stubBytes, *pe, 10, 0, u"ZED");
    ASSERT_TRUE(found) << "the lookup by name finds the entry";
    EXPECT_EQ(found->size, 2u);
    std::vector<Directory> directories;
    Directories(stubpack::WriteResourceTree(items, 0x3000), 0, directories);
    const std::vector<Directory> expectedDirectories = {
        {1, 3, true},                                              // the types: TESTBUILD named
        {0, 1, true}, {0, 1, true},                                // TESTBUILD, its 1
        {0, 1, true}, {0, 1, true},                                // 3, its 2
        {2, 3, true}, {0, 2, true}, {0, 1, true}, {0, 1, true},    // 10: ALPHA, ZED named; 7
    };
    EXPECT_EQ(directories, expectedDirectories) << "the named counts Windows' lookup reads";
}

// Headers that point past the file's end, or are not PE32's, are no PE: each
// row's file ends where its defect makes the reader look beyond it, and the
// bytes are held in a block of exactly that size, so that a read past the
// end is the sanitizer's finding, not a look at spare capacity.
TEST(StubPackResources, HeadersThatRunPastTheFileAreNoPe) {
    struct Row {
        const char* defect;
        void (*change)(Bytes&);
        std::size_t keep;  // bytes kept from the start; 0: all
    } rows[] = {
        {"shorter than the DOS header", [](Bytes&) {}, 63},
        {"the PE header past the end", [](Bytes& b) { Put32At(b, 0x3C, 0x7FFFFFF0u); }, 0},
        {"no PE signature", [](Bytes& b) { b[kPeAt] = 'Q'; }, 0},
        {"a PE32+ optional header", [](Bytes& b) { b[kOptionalAt + 1] = 0x02; }, 0},
        {"an optional header too short for its directory count, at the end",
         [](Bytes& b) { b[kPeAt + 4 + 16] = 64; b[kPeAt + 4 + 17] = 0; }, kOptionalAt + 64},
        {"an optional header past the end", [](Bytes&) {}, kOptionalAt + 200},
        {"a section table past the end", [](Bytes& b) { b[kPeAt + 4 + 2] = 0xFF; }, 0},
    };
    ASSERT_TRUE(toolcommon::ReadPe(PeStub())) << "the fixture itself";
    for (const Row& r : rows) {
        Bytes whole = PeStub();
        r.change(whole);
        Bytes file(whole.begin(), r.keep ? whole.begin() + std::ptrdiff_t(r.keep) : whole.end());
        EXPECT_FALSE(toolcommon::ReadPe(file)) << r.defect;
    }
}

// A resource tree whose n entries at each of its three levels all name the
// same directory below: n * n languages to read, each with `items` entries
// that all name one data entry. A malformed stub could multiply its reads
// this way; a stub's own tree has a handful of items. The offsets are the
// tree's; `at` is where the tree lies in the file, `sectionRaw` the length of
// the section's bytes there.
struct RepeatingTree {
    Bytes file;
    std::size_t at;
    std::uint32_t sectionRaw, languages, entry, data;
    void Put(std::uint32_t offset, std::uint32_t value) { Put32At(file, at + offset, value); }
};

// With a name of nameLength units, every type and name entry is keyed by
// that one name; the data entry names dataSize bytes.
RepeatingTree StubWithRepeatingTree(std::uint32_t n, std::uint32_t items, std::uint32_t dataSize = 4,
                                    std::uint16_t nameLength = 0) {
    const std::uint32_t names = 16 + 8 * n, languages = names + 16 + 8 * n,
                        entry = languages + 16 + 8 * items, data = entry + 16, name = data + dataSize;
    Bytes tree(name + (nameLength ? 2 + 2 * nameLength : 0), 0);
    auto directory = [&](std::uint32_t at, std::uint32_t count, std::uint32_t target, bool named) {
        tree[at + (named ? 12 : 14)] = std::uint8_t(count), tree[at + (named ? 13 : 15)] = std::uint8_t(count >> 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            Put32At(tree, at + 16 + 8 * i, named ? 0x80000000u | name : i + 1);
            Put32At(tree, at + 20 + 8 * i, target);
        }
    };
    directory(0, n, names | 0x80000000u, nameLength);
    directory(names, n, languages | 0x80000000u, nameLength);
    directory(languages, items, entry, false);
    Put32At(tree, entry, kRsrcRva + data);
    Put32At(tree, entry + 4, dataSize);
    if (nameLength) {
        tree[name] = std::uint8_t(nameLength), tree[name + 1] = std::uint8_t(nameLength >> 8);
        for (std::uint32_t k = 0; k < nameLength; ++k) tree[name + 2 + 2 * k] = 'A' + k % 26;
    }
    Bytes file = PeStub();
    const std::size_t at = U32(file, kSectionsAt + 40 + 20);
    const std::uint32_t sectionRaw = U32(file, kSectionsAt + 40 + 16);
    EXPECT_LE(tree.size(), sectionRaw) << "the fixture's section holds the tree";
    std::copy(tree.begin(), tree.end(), file.begin() + std::ptrdiff_t(at));
    Put32At(file, kOptionalAt + 96 + 8 * 2 + 4, std::uint32_t(tree.size()));
    return {file, at, sectionRaw, languages, entry, data};
}

std::optional<std::vector<toolcommon::PeResourceItem>> TreeOf(const Bytes& file) {
    auto pe = toolcommon::ReadPe(file);
    EXPECT_TRUE(pe);
    if (!pe) return std::nullopt;
    return toolcommon::ReadResourceTree(file, *pe);
}

TEST(StubPackResources, ATreeThatMultipliesItsReadsIsRefused) {
    struct Row {
        const char* what;
        std::uint32_t n, items;
        bool read;
    } rows[] = {
        {"4,096 items", 16, 16, true},
        {"4,097 items and more", 16, 17, false},
        {"4,033 directories without an item", 63, 0, true},
        {"4,161 directories", 64, 0, false},
    };
    for (const Row& r : rows) {
        auto tree = TreeOf(StubWithRepeatingTree(r.n, r.items).file);
        EXPECT_EQ(tree.has_value(), r.read) << r.what;
        if (tree && r.read) {
            EXPECT_EQ(tree->size(), std::size_t(r.n) * r.n * r.items) << r.what;
        }
    }
}

// Items that all hold one block, or entries all keyed by one long name,
// multiply the bytes copied rather than the reads: a tree is read only while
// its copies come to at most four times the file (here about 5.5 KB).
TEST(StubPackResources, ATreeThatMultipliesItsCopiesIsRefused) {
    struct Row {
        const char* what;
        std::uint32_t n, items, dataSize;
        std::uint16_t nameLength;
        bool read;
    } rows[] = {
        {"one item of 2 KB", 1, 1, 2048, 0, true},
        {"8 items of one 2 KB block: 16 KB", 2, 2, 2048, 0, true},
        {"16 items of it: 32 KB", 4, 1, 2048, 0, false},
        {"4,096 items of it: 8 MB", 16, 16, 2048, 0, false},
        {"types and names keyed by one name of 10 units", 4, 4, 4, 10, true},
        {"... by one name of 1,000 units: 40 KB of names", 4, 4, 4, 1000, false},
        {"... 200 units, once for each type, name and item: 20 entries, 64 items", 4, 4, 4, 200, false},
        {"... 200 units, 2 types of 2 names: 6 entries, 4 items", 2, 1, 4, 200, true},
    };
    for (const Row& r : rows) {
        RepeatingTree t = StubWithRepeatingTree(r.n, r.items, r.dataSize, r.nameLength);
        auto tree = TreeOf(t.file);
        EXPECT_EQ(tree.has_value(), r.read) << r.what << " (a file of " << t.file.size() << " bytes)";
        const bool unread = stubpack::DescribePackage(t.file).find("\nresources =   # the resource tree cannot be "
                                                                   "read") != std::string::npos;
        EXPECT_EQ(unread, !r.read) << r.what << ": --describe";
        if (tree && r.read) {
            ASSERT_EQ(tree->size(), std::size_t(r.n) * r.n * r.items) << r.what;
            EXPECT_EQ(tree->front().data.size(), r.dataSize) << r.what;
            EXPECT_EQ(tree->front().type.name.value_or(u"").size(), r.nameLength) << r.what;
        }
    }
}

TEST(StubPackResources, EntriesNoStubsTreeHoldsAreRefused) {
    struct Row {
        const char* what;
        void (*change)(RepeatingTree&);
        bool read;
    } rows[] = {
        {"the tree as made", [](RepeatingTree&) {}, true},
        {"a language with a name",
         [](RepeatingTree& t) {
             // "A" where the data was; the language's key names it.
             t.Put(t.data, 1 | 'A' << 16);
             t.Put(t.languages + 16, 0x80000000u | t.data);
         },
         false},
        {"data that ends where the section's bytes end",
         [](RepeatingTree& t) { t.Put(t.entry, kRsrcRva + t.sectionRaw - 4); }, true},
        {"data that runs one byte past them",
         [](RepeatingTree& t) { t.Put(t.entry, kRsrcRva + t.sectionRaw - 3); }, false},
    };
    for (const Row& r : rows) {
        RepeatingTree t = StubWithRepeatingTree(1, 1);
        r.change(t);
        auto tree = TreeOf(t.file);
        EXPECT_EQ(tree.has_value(), r.read) << r.what;
    }
}

// Stubs whose sections would have the rebuild write or read outside its
// buffers: the resources' raw bytes inside the headers (the new header
// values would be written past the copy's end), or raw pointers and sizes
// whose 32-bit sums wrap past 4 GiB (a copy from beyond the file). For the
// rows whose resource section lies elsewhere, the section before it maps the
// resources' addresses to their bytes, so that the tree itself reads.
constexpr std::size_t kText = kSectionsAt, kRsrc = kSectionsAt + 40, kReloc = kSectionsAt + 80;

// .text, moved up to end where the resources start, so that its raw bytes
// run on over theirs.
void TextOverResources(Bytes& b) {
    Put32At(b, kText + 12, kRsrcRva - 0x200);
    Put32At(b, kText + 16, 0x200 + U32(b, kRsrc + 16));
}

// The resource section's raw bytes moved to `at`, holding an empty tree, and
// the headers ending one byte before the section table does.
void EmptyTreeAt(Bytes& b, std::uint32_t at) {
    std::fill(b.begin() + at, b.begin() + at + 16, 0);
    Put32At(b, kRsrc + 20, at);
    Put32At(b, kOptionalAt + 96 + 8 * 2 + 4, 16);
    Put32At(b, kOptionalAt + 60, kSectionsAt + 119);
}

TEST(StubPackResources, AStubWhoseSectionsLieOutsideItsBytesIsRefusedInOneLine) {
    constexpr std::size_t text = kText, rsrc = kRsrc, reloc = kReloc;
    struct Row {
        const char* defect;
        void (*change)(Bytes&);
        const char* says;
    } rows[] = {
        // File alignment 16: the copy would end at byte 80, before the section table.
        {"the resources inside the headers, an empty tree at byte 64",
         [](Bytes& b) {
             EmptyTreeAt(b, 64);
             Put32At(b, kOptionalAt + 60, 0x400);
             Put32At(b, kOptionalAt + 36, 16);
         },
         "the stub's section 2 of 3 (.rsrc) starts at byte 64, inside its headers (bytes 0 to 1023)"},
        // The headers end with the section table here (SizeOfHeaders one byte short of it).
        {"the resources right after the section table",
         [](Bytes& b) { EmptyTreeAt(b, kSectionsAt + 120); }, nullptr},
        {"the resources on the section table's last byte",
         [](Bytes& b) { EmptyTreeAt(b, kSectionsAt + 119); },
         "(.rsrc) starts at byte 623, inside its headers (bytes 0 to 623)"},
        {"the resources at 4 GiB - 512, their end wrapping to a small number",
         [](Bytes& b) {
             TextOverResources(b);
             Put32At(b, rsrc + 20, 0xFFFFFE00u);
         },
         "(.rsrc) has 3584 raw bytes at byte 4294966784, past the end of the stub's"},
        {"resources of no raw bytes at 4 GiB - 512",
         [](Bytes& b) {
             TextOverResources(b);
             Put32At(b, rsrc + 16, 0);
             Put32At(b, rsrc + 20, 0xFFFFFE00u);
         },
         "(.rsrc) has 0 raw bytes at byte 4294966784, past the end"},
        {"the relocations at 4 GiB - 256, their 32-bit end the file's length",
         [](Bytes& b) {
             Put32At(b, reloc + 20, 0xFFFFFF00u);
             Put32At(b, reloc + 16, std::uint32_t(b.size()) + 0x100);
         },
         "(.reloc) has 5888 raw bytes at byte 4294967040, past the end of the stub's 5632 bytes"},
        {"the code's raw bytes past the file",
         [](Bytes& b) { Put32At(b, text + 16, std::uint32_t(b.size())); },
         "the stub's section 1 of 3 (.text) has 5632 raw bytes at byte 1024, past the end"},
        {"the relocations' addresses past 4 GiB", [](Bytes& b) { Put32At(b, reloc + 8, 0xFFFFF000u); },
         "(.reloc) reaches past 4 GiB of addresses"},
        {"the resources' addresses at the top, the new tree past 4 GiB",
         [](Bytes& b) {
             const std::uint32_t rva = 0xFFFFF000u - U32(b, rsrc + 8) / 0x1000 * 0x1000;
             Bytes tree = stubpack::WriteResourceTree(FixtureResources(), rva);
             std::copy(tree.begin(), tree.end(), b.begin() + std::ptrdiff_t(U32(b, rsrc + 20)));
             Put32At(b, rsrc + 12, rva);
             Put32At(b, kOptionalAt + 96 + 8 * 2, rva);
             Put32At(b, reloc + 12, 0x3000);
             Put32At(b, kOptionalAt + 96 + 8 * 5, 0x3000);
         },
         "would reach past 4 GiB of addresses"},
    };
    for (const Row& r : rows) {
        Bytes stubBytes = PeStub();
        r.change(stubBytes);
        ASSERT_TRUE(toolcommon::ReadPe(stubBytes)) << r.defect;
        try {
            Bytes file = Build({stubBytes, stub::test::AsProgram(TextPayload(100)), std::nullopt}, Options()).file;
            if (r.says) ADD_FAILURE() << r.defect << ": accepted";
            EXPECT_TRUE(TreeOf(file)) << r.defect << ": the package's resources read back";
        } catch (const stubpack::Error& e) {
            const std::string said = e.what();
            if (!r.says) {
                ADD_FAILURE() << r.defect << ": refused: " << said;
                continue;
            }
            EXPECT_NE(said.find(r.says), std::string::npos) << r.defect << ": " << said;
            EXPECT_TRUE(said.ends_with("; give the stub as built (Stub32.exe)")) << r.defect << ": " << said;
            EXPECT_EQ(said.find('\n'), std::string::npos) << r.defect << ": " << said;
        }
    }
}

TEST(StubPackResources, AStubLaidOutOtherwiseIsRefused) {
    struct Row {
        const char* defect;
        void (*change)(Bytes&);
        const char* says;
    } rows[] = {
        {"a section after the relocations",
         [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 5, 0x9000); },  // the last section is no longer it
         "followed by sections other than its relocations"},
        {"bytes after the last section", [](Bytes& b) { b.push_back(1); }, "bytes after its last section"},
        {"signed", [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 4, 0x9000); }, "signed"},
        {"a directory after the resources", [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 6, 0x2100); },
         "data directory 6"},
        {"a directory where the resources start", [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 6, kRsrcRva); },
         "data directory 6"},
        {"a certificate table of a size alone", [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 4 + 4, 0x100); },
         "signed"},
    };
    for (const Row& r : rows) {
        Bytes stubBytes = PeStub();
        r.change(stubBytes);
        try {
            Bytes file = Build({stubBytes, stub::test::AsProgram(TextPayload(100)), std::nullopt}, Options()).file;
            if (r.says) ADD_FAILURE() << r.defect << ": accepted";
            EXPECT_TRUE(TreeOf(file)) << r.defect << ": the package's resources read back";
        } catch (const stubpack::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << r.defect << ": " << e.what();
        }
    }
}

}  // namespace

// ---- The progress window's texts ---------------------------------------------------

struct ProgressTextCase {
    const char* what;
    std::optional<std::string> caption, line;
    const char* refusal;  // a part of the message, or null: stored
};

const ProgressTextCase kProgressTexts[] = {
    {"both", "Café Setup", "Einen Moment, bitte…", nullptr},
    {"the line alone", std::nullopt, "Please wait", nullptr},
    {"64 characters", std::string(64, 'c'), std::string(64, 'l'), nullptr},
    {"64 characters outside ASCII", std::nullopt, [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xE6\x97\xA5";  // 日
         return s;
     }(), nullptr},
    {"a caption of 65", std::string(65, 'c'), std::nullopt, "--progress-caption: 65 UTF-16 units, more than the 64"},
    {"a line of 65", std::nullopt, std::string(65, 'l'), "--progress-text: 65 UTF-16 units, more than the 64"},
    {"a line break", std::nullopt, "one\ntwo", "--progress-text: character 4 is a control character"},
    {"bad UTF-8", "\xC3", std::nullopt, "--progress-caption: "},
};

class StubPackProgressTexts : public ::testing::TestWithParam<ProgressTextCase> {};

TEST_P(StubPackProgressTexts, AreStoredWholeOrRefusedWithTheLimit) {
    const ProgressTextCase& c = GetParam();
    stubpack::PackOptions o = Options();
    o.progressCaption = c.caption;
    o.progressText = c.line;
    if (c.refusal) {
        try {
            Build(PeInputs(), o);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const stubpack::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.what << ": " << e.what();
        }
        return;
    }
    const Bytes f = Build(PeInputs(), o).file;
    const auto resources = ResourcesOf(f);
    const auto* item = FindItem(resources, stubpack::kRtRcData, PeResourceKey{1, std::nullopt});
    ASSERT_NE(item, nullptr) << c.what;
    ASSERT_EQ(item->data.size(), 260u) << c.what;
    auto field = [&](std::size_t at) {
        std::u16string s;
        for (std::size_t i = 0; i < stub::kProgressField; ++i) {
            char16_t u = char16_t(U16(item->data, 2 * (at + i)));
            if (!u) break;
            s += u;
        }
        return s;
    };
    EXPECT_EQ(field(0), c.caption ? stubpack::Utf8ToUtf16(*c.caption) : u"") << c.what;
    EXPECT_EQ(field(65), c.line ? stubpack::Utf8ToUtf16(*c.line) : u"") << c.what;
    EXPECT_EQ(U16(item->data, 2 * 64), 0u) << c.what << ": the caption's field ends in a NUL";
    EXPECT_EQ(U16(item->data, 2 * 129), 0u) << c.what << ": the line's field ends in a NUL";
}

INSTANTIATE_TEST_SUITE_P(Texts, StubPackProgressTexts, ::testing::ValuesIn(kProgressTexts));

// The package as stubpack writes it, run: the window shows the author's texts,
// which the simulation reads from the package's own resource section.
TEST(StubPackProgressTexts, TheRunShowsThem) {
    stubpack::PackOptions o = Options();
    o.progressCaption = "Café Setup";
    o.progressText = "Einen Moment, bitte";
    stub::sim::SimWindows m;
    stub::test::PlacePackage(m, Build({PeStub(), stub::test::AsProgram(RandomPayload(300000, 9)), std::nullopt}, o).file);
    m.canCreateThreads = true;
    m.crcBytesPerMs = m.packedBytesPerMs = m.unpackedBytesPerMs = 100;
    stub::test::Outcome outcome = stub::test::RunStubOn(m);
    ASSERT_TRUE(outcome.boxes.empty()) << outcome.boxes[0].text;
    ASSERT_EQ(m.windows.size(), 1u);
    EXPECT_EQ(m.windows[0].caption, "Café Setup");
    ASSERT_FALSE(m.windows[0].paints.empty());
    EXPECT_EQ(m.windows[0].paints[0].line, "Einen Moment, bitte");
}
