// The simulated Windows machine behaves as Windows does where the stub's
// logic depends on it: sharing, reads at and past the end, huge files, path
// rules, truncated module names, double-byte stepping, code page round trips,
// registry size negotiation, late binding, process starts and faults.
#include "sim/SimWindows.h"
#include "../contract/ContractSuite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace stub::sim {
namespace {

// These are separate bits that tests OR with FileShareRead. FileShareRead | FileShareWrite, for
// example, lets other handles read and write while this one stays open.
constexpr u32 FileShareWrite = 2, FileShareDelete = 4;
// GiB is 32 bits wide, so a product of 4 GiB or more needs a 64-bit factor. 5 * GiB in u32 would
// wrap round to 1 GiB, which is why the huge-file test writes 5ull.
constexpr u32 GiB = 1u << 30;

// The terminator is not copied, so Bytes("MZ") gives two bytes. A literal converts to std::string
// only up to its first NUL, so contents with zeros inside need another way to be built.
std::vector<u8> Bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

// The least that Windows starts: "MZ", the PE header's offset at 0x3C, "PE\0\0"
// and the machine (i386 unless told).
std::vector<u8> Program(u16 machine = 0x014C) {
    // 0x60 bytes leave room behind the machine field, and the zero fill supplies both the two NULs
    // of the signature and the upper bytes of the offset at 0x3C. Little-endian 40 00 00 00
    // therefore reads as 0x40.
    std::vector<u8> b(0x60, 0);
    b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x40, b[0x40] = 'P', b[0x41] = 'E';
    // The machine is stored low byte first: 0x8664 puts 0x64 at 0x44 and 0x86 at 0x45.
    b[0x44] = u8(machine), b[0x45] = u8(machine >> 8);
    return b;
}

// A line matches only as a whole, with its quotes and arguments exactly as the log prints them.
// The log is held in a local so that both iterators come from one vector.
bool Logged(const SimWindows& m, const std::string& line) {
    const std::vector<std::string> log = m.Log();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// GoogleTest builds a new fixture object for each test, so m starts fresh every time. Handles,
// counters, faults and settings of one test never reach the next, and tests rely on counts that
// begin at 0.
class SimWindowsTest : public ::testing::Test {
protected:
    SimWindows m;

    // OpenExisting means this never creates a file, so a missing one gives InvalidHandleValue. The
    // caller owns the handle and must close it wherever the test later counts open handles or
    // needs the file unlocked.
    Handle OpenRead(const char* name, u32 share = FileShareRead) {
        return m.CreateFileA(name, GenericRead, share, nullptr, OpenExisting, 0, 0);
    }
    // CreateAlways empties a file that is already there, so this must not be used to open one
    // whose contents matter. The handle can write but not read.
    Handle Create(const char* name, u32 share = FileShareRead) {
        return m.CreateFileA(name, GenericWrite, share, nullptr, CreateAlways,
                             FileAttributeNormal, 0);
    }
    // Reads up to n bytes at the handle's position; the count goes to *count.
    std::string Read(Handle h, u32 n, u32* count = nullptr, i32* result = nullptr) {
        // The filler makes stray writes visible. All n characters are returned, not just those
        // delivered, so a test can check that the bytes behind the count are still '#'.
        std::string buffer(n, '#');
        // The start value is one that no read here could deliver, so a ReadFile that forgets to
        // store its count shows up as 12345 instead of passing for a plausible number.
        u32 got = 12345;
        i32 r = m.ReadFile(h, buffer.data(), n, &got, nullptr);
        if (count) *count = got;
        if (result) *result = r;
        return buffer;
    }
    // Only the count comes back and the call's own result is dropped. A refused write is seen as a
    // count of 0, and 12345 would mean that the count was never stored.
    u32 Write(Handle h, const std::string& text) {
        u32 written = 12345;
        m.WriteFile(h, text.data(), u32(text.size()), &written, nullptr);
        return written;
    }
    // ShellExecuteExA as the stub reaches it: bound from shell32 at run time.
    i32 ShellExecute(ShellExecuteInfoA* info) {
        // The library is loaded anew on each use, which puts a LoadLibraryA line in the log and
        // advances that call's counter. The token passed on has to be the one for ShellExecuteExA,
        // because the machine throws when it gets a token of another function.
        Handle shell32 = m.LoadLibraryA("C:\\Windows\\system32\\shell32.dll");
        return m.CallShellExecuteExA(m.GetProcAddress(shell32, "ShellExecuteExA"), info);
    }
};

// ---- Paths ----------------------------------------------------------------------

TEST_F(SimWindowsTest, NamesOfOneFileOpenIt) {
    m.AddFile("C:\\Downloads\\setup.exe", Bytes("MZ"));
    const char* names[] = {
        "C:\\Downloads\\setup.exe",  "c:\\downloads\\SETUP.EXE",
        "C:/Downloads/setup.exe",    "setup.exe",  // relative to C:\Downloads\ .
        ".\\setup.exe",              "C:\\Temp\\..\\Downloads\\.\\setup.exe",
        "C:\\Downloads\\\\setup.exe", "C:setup.exe",  // the drive's current folder
        "\\Downloads\\setup.exe",    "C:\\Downloads\\setup.exe.",
    };
    // Reading "MZ" back shows that the name led to the file added above and not just to some valid
    // handle. Closing inside the loop lets the final count of 0 prove that no spelling leaves a
    // handle behind.
    for (const char* name : names) {
        Handle h = OpenRead(name);
        ASSERT_NE(h, InvalidHandleValue) << name;
        EXPECT_EQ(Read(h, 2), "MZ") << name;
        m.CloseHandle(h);
    }
    EXPECT_EQ(m.openHandles(), 0u);
}

TEST_F(SimWindowsTest, CreateFileRefusesWhatWindowsRefuses) {
    m.AddFile("C:\\Temp\\locked.exe", Bytes("x"));
    // FindFile gives access to the machine's own record of the file, so properties that no
    // simulated call sets here, such as readOnly, can be changed directly.
    m.FindFile("C:\\Temp\\locked.exe")->readOnly = true;
    m.AddDirectory("C:\\Temp\\setup.exe");
    // Each row has one reason to be refused. The read-only file appears twice because CreateAlways
    // and OpenExisting reach the check by different dispositions, and both have to refuse write
    // access.
    struct Case {
        const char* what;
        const char* name;
        u32 access, disposition;
    } cases[] = {
        {"open a missing file", "C:\\Temp\\none.exe", GenericRead, OpenExisting},
        {"open a folder", "C:\\Temp", GenericRead, OpenExisting},
        {"open a folder with a trailing backslash", "C:\\Temp\\", GenericRead, OpenExisting},
        {"create in a missing folder", "D:\\x\\setup.exe", GenericWrite, CreateAlways},
        {"create over a folder", "C:\\Temp\\setup.exe", GenericWrite, CreateAlways},
        {"create over a read-only file", "C:\\Temp\\locked.exe", GenericWrite, CreateAlways},
        {"open a read-only file for writing", "C:\\Temp\\locked.exe", GenericWrite, OpenExisting},
        {"a wildcard name", "C:\\Temp\\*.exe", GenericWrite, CreateAlways},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.CreateFileA(c.name, c.access, FileShareRead, nullptr, c.disposition, 0, 0),
                  InvalidHandleValue)
            << c.what;
    // This is checked before the last open, which succeeds and leaves its handle open. Swapping
    // the two would make the count 1.
    EXPECT_EQ(m.openHandles(), 0u);
    EXPECT_NE(OpenRead("C:\\Temp\\locked.exe"), InvalidHandleValue) << "reading stays allowed";
}

TEST_F(SimWindowsTest, FoldersComeFromAddingAndStayWhenTheirFilesGo) {
    // Adding a file also creates the folders above it, here both "Setup Files" and "sub", so tests
    // need no AddDirectory for the parents of their files.
    m.AddFile("D:\\Setup Files\\sub\\a.bin", Bytes("a"));
    EXPECT_TRUE(m.Exists("D:\\Setup Files"));
    EXPECT_TRUE(m.Exists("d:\\setup files\\SUB"));
    // Deleting the last file must leave its folder, since creating in a missing folder is refused.
    // The Create of b.bin below succeeds only because "sub" is still there.
    ASSERT_TRUE(m.DeleteFileA("D:\\Setup Files\\sub\\a.bin"));
    EXPECT_TRUE(m.Exists("D:\\Setup Files\\sub"));
    Handle h = Create("D:\\Setup Files\\sub\\b.bin");
    EXPECT_NE(h, InvalidHandleValue);
    m.CloseHandle(h);
    // The list holds files and not folders, with the spelling they were created under. The two
    // folders that exist at this point do not appear.
    EXPECT_EQ(m.ListFiles(), std::vector<std::string>{"D:\\Setup Files\\sub\\b.bin"});
    // Remove takes a folder with everything below it. It is the test's own means of clearing up,
    // unlike DeleteFileA, which takes one file.
    EXPECT_TRUE(m.Remove("D:\\Setup Files"));
    EXPECT_FALSE(m.Exists("D:\\Setup Files\\sub\\b.bin"));
    EXPECT_TRUE(m.ListFiles().empty());
}

TEST_F(SimWindowsTest, FindFirstFileFindsFilesAndFoldersByExactName) {
    m.AddFile("C:\\Temp\\setup.exe", Bytes("x"));
    m.AddDirectory("C:\\Temp\\setup2.exe");
    struct Case {
        const char* name;
        bool found;
    } cases[] = {{"C:\\Temp\\setup.exe", true},  {"c:/temp/SETUP.exe", true},
                 {"C:\\Temp\\setup2.exe", true}, {"C:\\Temp\\setup3.exe", false},
                 {"C:\\Temp", true},             {"C:\\Other\\setup.exe", false}};
    // A search needs no wildcard: an exact name finds a file or a folder, in any case and with
    // either slash. A search handle counts as open until FindClose, so the closing count of 0
    // covers the searches that succeeded.
    for (const Case& c : cases) {
        FindDataA data;
        Handle h = m.FindFirstFileA(c.name, &data);
        EXPECT_EQ(h != InvalidHandleValue, c.found) << c.name;
        if (h != InvalidHandleValue) {
            EXPECT_TRUE(m.FindClose(h));
        }
    }
    EXPECT_EQ(m.openHandles(), 0u);
}

// ---- Sharing ----------------------------------------------------------------------

TEST_F(SimWindowsTest, AReaderThatSharesOnlyReadingLocksOutWritersAndDeletion) {
    m.AddFile("C:\\Downloads\\setup.exe", Bytes("package"));
    Handle reader = OpenRead("C:\\Downloads\\setup.exe");
    ASSERT_NE(reader, InvalidHandleValue);

    // The second reader gets in because each side shares the reading that the other wants. It is
    // closed before the writers try, so their refusals can be due only to the first reader.
    Handle second = OpenRead("C:\\Downloads\\setup.exe");
    EXPECT_NE(second, InvalidHandleValue) << "a second reader that shares reading";
    m.CloseHandle(second);
    // Create asks for CreateAlways, so a refusal that came too late would already have emptied the
    // file. The read of "package" below checks that sharing is tested before anything is
    // truncated.
    EXPECT_EQ(Create("C:\\Downloads\\setup.exe"), InvalidHandleValue);
    // This writer shares both reading and writing and is still refused, because the reader that is
    // already open did not share writing. What the newcomer offers cannot make up for that.
    EXPECT_EQ(m.CreateFileA("C:\\Downloads\\setup.exe", GenericWrite,
                            FileShareRead | FileShareWrite, nullptr, OpenExisting, 0, 0),
              InvalidHandleValue);
    EXPECT_FALSE(m.DeleteFileA("C:\\Downloads\\setup.exe"));
    EXPECT_EQ(Read(reader, 7), "package") << "the refused calls changed nothing";

    // The same deletion now succeeds, which shows that the open handle was what blocked it. A
    // second deletion then fails because the name is gone.
    m.CloseHandle(reader);
    EXPECT_TRUE(m.DeleteFileA("C:\\Downloads\\setup.exe"));
    EXPECT_FALSE(m.Exists("C:\\Downloads\\setup.exe"));
    EXPECT_FALSE(m.DeleteFileA("C:\\Downloads\\setup.exe")) << "deleting a missing file";
}

TEST_F(SimWindowsTest, SharingIsCheckedBothWays) {
    m.AddFile("C:\\Temp\\a.bin", Bytes("abc"));
    // An open succeeds only if the first handle's share mode covers the second's access and the
    // second's share mode covers the first's access. In the first row the writer does share
    // reading, but the new reader does not share writing while a writer is open, so it fails. The
    // second row adds FileShareWrite and opens.
    struct Case {
        const char* what;
        u32 firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {"reader after a writer that shares reading, sharing only reading", GenericWrite,
         FileShareRead, GenericRead, FileShareRead, false},
        {"reader after a writer, sharing writing too", GenericWrite, FileShareRead, GenericRead,
         FileShareRead | FileShareWrite, true},
        {"reader after a reader that shares nothing", GenericRead, 0, GenericRead, FileShareRead,
         false},
        {"writer after a reader that shares writing", GenericRead,
         FileShareRead | FileShareWrite, GenericWrite, FileShareRead | FileShareWrite, true},
        {"deleting access after a reader without delete sharing", GenericRead, FileShareRead,
         0x00010000u, FileShareRead, false},
    };
    // Both handles are closed before the next row. One left open would take part in the next row's
    // sharing check and change its outcome.
    for (const Case& c : cases) {
        Handle first = m.CreateFileA("C:\\Temp\\a.bin", c.firstAccess, c.firstShare, nullptr,
                                     OpenExisting, 0, 0);
        ASSERT_NE(first, InvalidHandleValue) << c.what;
        Handle second = m.CreateFileA("C:\\Temp\\a.bin", c.secondAccess, c.secondShare, nullptr,
                                      OpenExisting, 0, 0);
        EXPECT_EQ(second != InvalidHandleValue, c.secondOpens) << c.what;
        if (second != InvalidHandleValue) m.CloseHandle(second);
        m.CloseHandle(first);
    }
}

TEST_F(SimWindowsTest, DeleteSharingLetsAnOpenFileBeDeleted) {
    m.AddFile("C:\\Temp\\a.bin", Bytes("abc"));
    // FileShareDelete is what makes the difference: the reader that shares only reading blocks the
    // same deletion.
    Handle h = OpenRead("C:\\Temp\\a.bin", FileShareRead | FileShareDelete);
    EXPECT_TRUE(m.DeleteFileA("C:\\Temp\\a.bin"));
    EXPECT_EQ(Read(h, 3), "abc") << "the open handle keeps the data";
    m.CloseHandle(h);
}

// ---- Reading and writing ------------------------------------------------------------

TEST_F(SimWindowsTest, ReadsDeliverWhatIsLeftAndTouchNothingBeyond) {
    m.AddFile("C:\\Temp\\a.bin", Bytes("0123456789"));
    Handle h = OpenRead("C:\\Temp\\a.bin");
    // The rows run in order on one handle, so a row without a seek depends on the row before it.
    // Reading 4 and 4 leaves the position at 8, the short read of "89" moves it to 10, and the
    // next read of 5 delivers nothing.
    struct Step {
        i32 seekTo;  // -1: no seek
        u32 ask;
        std::string delivered;
    } steps[] = {
        {-1, 4, "0123"},     // each handle starts at 0
        {-1, 4, "4567"},     // and goes on where it stopped
        {8, 24, "89"},       // a read over the end is short
        {-1, 5, ""},         // at the end: nothing, but success
        {1000, 5, ""},       // a position beyond the end is allowed
        {0, 10, "0123456789"},
    };
    for (const Step& s : steps) {
        if (s.seekTo >= 0) {
            // The return value is the new position, so seeking to 1000 in this ten-byte file gives
            // 1000. No error is reported for a position past the end, and the next read simply
            // delivers 0 bytes.
            EXPECT_EQ(m.SetFilePointer(h, s.seekTo, nullptr, FileBegin), u32(s.seekTo));
        }
        u32 count;
        i32 result;
        std::string buffer = Read(h, s.ask, &count, &result);
        EXPECT_EQ(result, 1);
        // This has to stop the test on a mismatch. The checks below cut the buffer at count and
        // compute s.ask - count, which would wrap round if count were larger than what was asked
        // for.
        ASSERT_EQ(count, s.delivered.size());
        EXPECT_EQ(buffer.substr(0, count), s.delivered);
        // For the read of 24 bytes at position 8, two are delivered and the other 22 must still be
        // '#'. A simulation that cleared the rest would hide code that uses bytes beyond the
        // count.
        EXPECT_EQ(buffer.substr(count), std::string(s.ask - count, '#')) << "bytes past the count";
    }
    // The first handle stands at 10 after the last row, so getting "01" here shows that the
    // position belongs to the handle and not to the file.
    Handle other = OpenRead("C:\\Temp\\a.bin");
    EXPECT_EQ(Read(other, 2), "01") << "a second handle has its own position";
}

TEST_F(SimWindowsTest, ANegativeMoveFailsAndKeepsThePosition) {
    m.AddFile("C:\\Temp\\a.bin", Bytes("0123456789"));
    Handle h = OpenRead("C:\\Temp\\a.bin");
    // The position is put at 6 so that a failed move can be told from one that went to 0. The read
    // of "67" afterwards shows that neither failure changed it.
    m.SetFilePointer(h, 6, nullptr, FileBegin);
    EXPECT_EQ(m.SetFilePointer(h, -1, nullptr, FileBegin), 0xFFFFFFFFu);
    // 0x80000000 is the lowest i32. With no pointer for the high half, the distance is a signed
    // 32-bit number, so this is a large move backwards and not a position at 2 GiB.
    EXPECT_EQ(m.SetFilePointer(h, i32(0x80000000u), nullptr, FileBegin), 0xFFFFFFFFu);
    EXPECT_EQ(Read(h, 2), "67");
}

TEST_F(SimWindowsTest, ReadAndWriteNeedAValidHandleWithTheRightAccess) {
    m.AddFile("C:\\Temp\\a.bin", Bytes("abc"));
    // Reader and writer are open on the same file at once, so both must share reading and writing,
    // or the second open would be refused before the access checks are reached.
    Handle reader = OpenRead("C:\\Temp\\a.bin", FileShareRead | FileShareWrite);
    Handle writer = m.CreateFileA("C:\\Temp\\a.bin", GenericWrite, FileShareRead | FileShareWrite,
                                  nullptr, OpenExisting, 0, 0);
    ASSERT_NE(writer, InvalidHandleValue);
    // The count is set to 99 before each refused call so that the 0 found afterwards must have
    // been stored by that call. Code that looks only at the count therefore sees that nothing was
    // transferred.
    u32 count = 99;
    char buffer[4];
    EXPECT_EQ(m.ReadFile(writer, buffer, 3, &count, nullptr), 0) << "no read access";
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(m.ReadFile(0x7777, buffer, 3, &count, nullptr), 0) << "no such handle";
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(m.WriteFile(reader, "xyz", 3, &count, nullptr), 0) << "no write access";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m.GetFileSize(0x7777, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(m.CloseHandle(0x7777), 0);
}

TEST_F(SimWindowsTest, CreateAlwaysTruncatesAndWritesLandAtThePosition) {
    m.AddFile("C:\\Temp\\setup.exe", Bytes("old contents"));
    Handle h = Create("C:\\Temp\\setup.exe");
    ASSERT_NE(h, InvalidHandleValue);
    // The twelve old bytes go at the moment of opening, before the first write. A run that stops
    // right after creating the file leaves it empty.
    EXPECT_EQ(m.GetFileSize(h, nullptr), 0u);
    EXPECT_EQ(Write(h, "abcdef"), 6u);
    // Writing at 2 replaces "cd" and keeps the rest, giving "abXYef". A write in the middle
    // neither inserts nor cuts off what follows.
    m.SetFilePointer(h, 2, nullptr, FileBegin);
    EXPECT_EQ(Write(h, "XY"), 2u);
    // Position 8 lies two bytes past the end of the six-byte file. The seek alone adds nothing.
    // The write then fills bytes 6 and 7 with zeros and puts Z at 8, nine bytes in all.
    m.SetFilePointer(h, 8, nullptr, FileBegin);
    EXPECT_EQ(Write(h, "Z"), 1u);
    m.CloseHandle(h);
    EXPECT_EQ(m.FindFile("C:\\Temp\\setup.exe")->data, (std::vector<u8>{'a', 'b', 'X', 'Y', 'e',
                                                                        'f', 0, 0, 'Z'}));
    // Creating over an existing name reuses its entry instead of adding a second one.
    EXPECT_EQ(m.ListFiles(), std::vector<std::string>{"C:\\Temp\\setup.exe"});
}

TEST_F(SimWindowsTest, AHugeFileReadsAsDataThenZerosWithoutBeingHeld) {
    m.AddFile("C:\\Downloads\\setup.exe", Bytes("HEAD"));
    // The zeros are only a number added to the stored data: 4 bytes of data and 5 GiB - 4 of
    // zeros. The file can therefore be larger than the host could comfortably hold in memory.
    m.FindFile("C:\\Downloads\\setup.exe")->extraZeros = 5ull * GiB - 4;  // 5 GiB in all
    Handle h = OpenRead("C:\\Downloads\\setup.exe");
    u32 high = 99;
    // The size comes in two halves. 5 GiB is 1 * 4 GiB + 1 GiB, so the high half is 1 and the low
    // half is 1 GiB. A caller that ignored the high half would take this for a 1 GiB file.
    EXPECT_EQ(m.GetFileSize(h, &high), 1u * GiB);
    EXPECT_EQ(high, 1u);

    m.SetFilePointer(h, 2, nullptr, FileBegin);
    u32 count;
    // Starting at 2, the read takes "AD" from the data and four zeros from behind it, in one call.
    // The expected string needs its length given, because the literal has NULs inside.
    EXPECT_EQ(Read(h, 6, &count), std::string("AD\0\0\0\0", 6)) << "over the edge of the data";
    EXPECT_EQ(count, 6u);

    i32 far = 1;  // 4 GiB + 1 GiB - 3: three bytes before the end
    EXPECT_EQ(m.SetFilePointer(h, i32(GiB - 3), &far, FileBegin), GiB - 3);
    // Three bytes are left before the end, so 16 asked for deliver 3 zeros and leave 13 filler
    // characters. It also shows that the high half of the seek was used, since 1 GiB - 3 alone
    // would have 16 bytes to give.
    EXPECT_EQ(Read(h, 16, &count), std::string("\0\0\0", 3) + std::string(13, '#'));
    EXPECT_EQ(count, 3u);
}

// ---- Text of the process -------------------------------------------------------------

TEST_F(SimWindowsTest, GetModuleFileNameCutsALongPathAsModernWindowsDoes) {
    m.modulePath = "C:\\Downloads\\setup.exe";  // 22 characters
    // The result excludes the NUL when the path fits, so a result equal to the size means that it
    // was cut. With 23 the 22 characters and the NUL fit. With 22 only 21 characters are stored,
    // yet 22 is returned.
    struct Case {
        u32 size;
        u32 result;
        std::string text;
    } cases[] = {
        {261, 22, "C:\\Downloads\\setup.exe"},
        {23, 22, "C:\\Downloads\\setup.exe"},
        {22, 22, "C:\\Downloads\\setup.ex"},  // the NUL takes the last character's place
        {5, 5, "C:\\D"},
        {1, 1, ""},
    };
    for (const Case& c : cases) {
        // The eight extra characters are a guard zone, and buffer[c.size] is its first one.
        // Building a std::string from the bare pointer is sound here because a NUL is expected
        // within the size in every row.
        std::vector<char> buffer(c.size + 8, '#');
        EXPECT_EQ(m.GetModuleFileNameA(0, buffer.data(), c.size), c.result) << c.size;
        EXPECT_EQ(std::string(buffer.data()), c.text) << c.size;
        EXPECT_EQ(buffer[c.size], '#') << "nothing written past the size " << c.size;
    }
    m.moduleNameCutWithoutNul = true;  // Windows XP
    // The older behaviour stores five characters of the path and no NUL, where the newer one
    // stores four and a NUL. The comparison therefore takes six characters by length, and the '#'
    // after "C:\Do" shows that no terminator was written.
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(m.GetModuleFileNameA(0, buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 6), "C:\\Do#");
}

TEST_F(SimWindowsTest, GetTempPathWritesOnlyWhenItFits) {
    char buffer[32];
    std::memset(buffer, 'z', sizeof buffer);
    m.tempPath = "C:\\Temp\\";  // 8 characters
    // The size passed counts the NUL and the result on success does not: 8 characters need 9, and
    // 9 gives back 8. With 8 the result is 9, so a result that is not below the size passed tells
    // the caller that the buffer holds no path.
    EXPECT_EQ(m.GetTempPathA(9, buffer), 8u);
    EXPECT_STREQ(buffer, "C:\\Temp\\");
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(m.GetTempPathA(8, buffer), 9u) << "the size needed, NUL included";
    EXPECT_EQ(buffer[0], 'z');
    // An empty path stands for failure and gives 0. The buffer was refilled before the previous
    // call, which wrote nothing, so the 'z' still proves that this call leaves it alone too.
    m.tempPath = "";
    EXPECT_EQ(m.GetTempPathA(sizeof buffer, buffer), 0u);
    EXPECT_EQ(buffer[0], 'z');
}

// ---- Names outside the code page -------------------------------------------------

TEST_F(SimWindowsTest, NamesAreUnicodeAndEachAnsiCallConvertsThem) {
    // The literal has to be UTF-8 in the compiled program, since the rows for page 65001 expect
    // these very bytes back. In 1252 each Cyrillic letter becomes one '?', four for the folder and
    // nine for the file, although each takes two bytes here.
    const std::string path = "C:\\Users\\Иван\\Установка.exe";
    m.modulePath = path;
    m.AddFile(path, Program());
    // UTF-8 needs both a build of at least 18362 and the manifest's setting. The 17763 row has
    // only the setting and the last row only the build, and both fall back to 1252. A build of 0
    // selects Windows 7.
    struct Case {
        const char* what;
        u32 build;
        bool asked;
        u32 page;
        std::string seen;  // what GetModuleFileNameA gives
    } cases[] = {
        {"Windows 7", 0, true, 1252, "C:\\Users\\????\\?????????.exe"},
        {"Windows 10 1809", 17763, true, 1252, "C:\\Users\\????\\?????????.exe"},
        {"Windows 10 1903", 18362, true, 65001, path},
        {"Windows 10 22H2", 19045, true, 65001, path},
        {"Windows 10 22H2 without the manifest's setting", 19045, false, 1252,
         "C:\\Users\\????\\?????????.exe"},
    };
    for (const Case& c : cases) {
        if (c.build) {
            m.SetVersion(10, 0);
            m.version.base.dwBuildNumber = c.build;
        } else {
            m.SetVersion(6, 1);
        }
        m.manifestAsksForUtf8 = c.asked;
        EXPECT_EQ(m.GetACP(), c.page) << c.what;
        char name[261];
        u32 n = m.GetModuleFileNameA(0, name, sizeof name);
        EXPECT_EQ(std::string(name, n), c.seen) << c.what;
        // The error is cleared first, because a successful open is expected to leave it at 0 and
        // the previous row may have left 123.
        m.lastError = 0;
        Handle h = OpenRead(name);
        // The name passed is what GetModuleFileNameA gave, as a program would use it to open
        // itself. With question marks in place of the letters the file cannot be reached, though
        // it exists under its Unicode name.
        EXPECT_EQ(h != InvalidHandleValue, c.page == 65001) << c.what;
        if (h != InvalidHandleValue) m.CloseHandle(h);
        EXPECT_EQ(m.lastError, c.page == 65001 ? 0u : 123u) << c.what << ": ERROR_INVALID_NAME";
    }
    EXPECT_EQ(m.ListFiles(), std::vector<std::string>{path});
}

TEST_F(SimWindowsTest, NamesCompareByCharacterNotByByte) {
    // On Windows 7 the process's code page is the machine's, so setting codePage in the loop
    // decides how the names below are read. The Windows 10 default would read them as UTF-8.
    m.SetVersion(6, 1);
    // In the third row the bytes 0x61 and 0x41 would fold as 'a' and 'A' if looked at singly, but
    // behind the lead byte 0x83 they belong to two different characters. Names must be converted
    // before their case is folded.
    struct Case {
        const char* what;
        u32 page;
        const char* created;
        const char* opened;
        bool same;
    } cases[] = {
        {"1252: É and é", 1252, "C:\\Temp\\\xE9t\xE9.txt", "C:\\Temp\\\xC9T\xC9.TXT", true},
        {"1252: Œ and œ", 1252, "C:\\Temp\\\x9C.txt", "C:\\Temp\\\x8C.txt", true},
        {"932: a trail byte 'a' is no letter", 932, "C:\\Temp\\\x83\x61.txt", "C:\\Temp\\\x83\x41.txt", false},
        {"932: full-width letters fold", 932, "C:\\Temp\\\x82\x81.txt", "C:\\Temp\\\x82\x60.txt", true},
    };
    for (const Case& c : cases) {
        m.codePage = c.page;
        Handle w = Create(c.created);
        ASSERT_NE(w, InvalidHandleValue) << c.what;
        m.CloseHandle(w);
        Handle r = OpenRead(c.opened);
        EXPECT_EQ(r != InvalidHandleValue, c.same) << c.what;
        if (r != InvalidHandleValue) m.CloseHandle(r);
        // Deleting by the name used to create also removes the file before the next row, so an
        // open there cannot find a leftover.
        EXPECT_NE(m.DeleteFileA(c.created), 0) << c.what;
    }
    m.SetVersion(10, 0);
    m.AddFile("C:\\Temp\\Иван.txt", {1});
    EXPECT_TRUE(m.Exists("C:\\Temp\\иВАН.TXT")) << "Cyrillic folds too";
}

TEST_F(SimWindowsTest, FileCallsStopAtMaxPath) {
    // C:\Temp\ and a name: full paths of 259, 260 and 261 characters.
    for (size_t length : {259u, 260u, 261u}) {
        // The folder takes 8 characters and the extension 4. For 259 that leaves 247 times 'n',
        // and the check below guards the arithmetic.
        std::string path = "C:\\Temp\\" + std::string(length - 8 - 4, 'n') + ".txt";
        ASSERT_EQ(path.size(), length);
        // The limit of 260 includes the terminating NUL, so 259 characters are the longest full
        // path that works.
        bool fits = length < 260;
        m.lastError = 0;
        Handle w = Create(path.c_str());
        EXPECT_EQ(w != InvalidHandleValue, fits) << length;
        EXPECT_EQ(m.lastError, fits ? 0u : 206u) << length << ": ERROR_FILENAME_EXCED_RANGE";
        if (w != InvalidHandleValue) m.CloseHandle(w);
        FindDataA data;
        // Searching and deleting are tried even when creating failed. Both fail in that case, and
        // when the path fits the deletion also clears the file away.
        Handle f = m.FindFirstFileA(path.c_str(), &data);
        EXPECT_EQ(f != InvalidHandleValue, fits) << length;
        if (f != InvalidHandleValue) m.FindClose(f);
        EXPECT_EQ(m.DeleteFileA(path.c_str()) != 0, fits) << length;
    }
    // A short relative name whose full path is too long.
    m.AddDirectory("C:\\" + std::string(250, 'd'));
    // The folder path has 254 characters with its backslash and "setup.exe" adds 9, which makes
    // 263. The folder was added first so that the refusal is due to the length and not to a
    // missing folder.
    m.currentDirectory = "C:\\" + std::string(250, 'd') + "\\";
    EXPECT_EQ(Create("setup.exe"), InvalidHandleValue);
    EXPECT_EQ(m.lastError, 206u);
}

TEST_F(SimWindowsTest, AnyBytesInANameReachOneOutcome) {
    // The seed is fixed and std::mt19937 gives the same numbers on every platform, so a name that
    // fails will fail again on the next run.
    std::mt19937 random(9);
    for (u32 page : {1252u, 932u, 65001u}) {
        // Page 65001 is not set as the machine's page. It comes from Windows 10 together with the
        // manifest's setting, while the other two come from codePage under Windows 7.
        m.codePage = page == 65001 ? 1252 : page;
        m.SetVersion(page == 65001 ? 10 : 6, page == 65001 ? 0 : 1);
        for (int i = 0; i < 2000; ++i) {
            std::string name = "C:\\Temp\\";
            // Names get 0 to 11 random bytes from 1 to 255. NUL is left out because it would end
            // the name early, but backslashes, wildcards and broken double-byte sequences do
            // occur.
            for (int k = int(random() % 12); k > 0; --k) name += char(1 + random() % 255);
            Handle h = Create(name.c_str());
            // A refusal is an acceptable outcome. What must not happen is that a name creates a
            // file which the same bytes then fail to delete, as that would mean two calls read one
            // name differently.
            if (h == InvalidHandleValue) continue;
            m.CloseHandle(h);
            EXPECT_NE(m.DeleteFileA(name.c_str()), 0) << page << " " << name;
        }
        EXPECT_EQ(m.openHandles(), 0u);
    }
}

TEST_F(SimWindowsTest, CharNextStepsOverDoubleByteCharactersOnlyInCodePage932) {
    struct Case {
        u32 codePage;
        const char* text;
        int step;
    } cases[] = {
        {932, "\x82\xa0x", 2},  // hiragana A
        {932, "\xe0\x40", 2},   // a lead byte from the upper range
        {932, "\x81\x20", 2},   // any non-NUL byte completes a lead byte
        {932, "\x82", 1},       // a lead byte before the NUL stands alone
        {932, "\xb1x", 1},      // half-width katakana: one byte
        {932, "\xfd\x40", 1},   // not a lead byte
        {932, "a", 1},
        {932, "", 0},           // the NUL is never passed
        {1252, "\x82\xa0", 1},
        {1252, "", 0},
    };
    for (const Case& c : cases) {
        m.codePage = c.codePage;
        m.SetVersion(6, 1);  // the machine's own code page
        // The step is measured as a distance between pointers. A loop over the text moves on only
        // if this is above 0, so it has to test for the NUL itself, where the step is 0.
        EXPECT_EQ(m.CharNextA(c.text) - c.text, c.step) << c.codePage << " " << c.text;
    }
    // Windows 10 on a 932 machine: the process speaks UTF-8, and CharNextA
    // steps by it unless told to follow the machine's page. ダ is E3 83 80.
    m.codePage = 932;
    m.SetVersion(10, 0);
    const char* da = "\xe3\x83\x80";
    EXPECT_EQ(m.CharNextA(da) - da, 1);
    // Under 932 the byte E3 is a lead byte and takes 83 with it, so the step is 2 and lands on 80,
    // inside the three-byte UTF-8 character. Under UTF-8 the step is a single byte. Code that
    // walks text must cope with both.
    m.charNextUsesMachineCodePage = true;
    EXPECT_EQ(m.CharNextA(da) - da, 2);
}

TEST_F(SimWindowsTest, GetCommandLineGivesTheSameTextEveryTime) {
    m.commandLine = "\"C:\\Downloads\\setup.exe\" /s";
    const char* first = m.GetCommandLineA();
    EXPECT_STREQ(first, "\"C:\\Downloads\\setup.exe\" /s");
    // This compares addresses, not text. A pointer into the command line taken from the first call
    // must stay usable after later calls.
    EXPECT_EQ(m.GetCommandLineA(), first);
}

// ---- Code pages ------------------------------------------------------------------------

std::u16string ToWide(SimWindows& m, u32 cp, const std::string& text) {
    // The first call has no buffer and only returns the number of units, and the second must
    // return the same number or the test fails. Since the length is passed explicitly, no
    // terminator is counted and the result has exactly the converted characters.
    i32 n = m.MultiByteToWideChar(cp, 0, text.data(), i32(text.size()), nullptr, 0);
    std::u16string wide(size_t(n), u'\0');
    EXPECT_EQ(m.MultiByteToWideChar(cp, 0, text.data(), i32(text.size()),
                                    reinterpret_cast<u16*>(wide.data()), n),
              n);
    return wide;
}

// This is the reverse of ToWide, with the same measuring call first. *usedDefault is overwritten
// in every case, so a value left over from an earlier conversion cannot pass for this one's.
std::string ToAnsi(SimWindows& m, u32 cp, const std::u16string& wide, bool* usedDefault = nullptr) {
    const u16* w = reinterpret_cast<const u16*>(wide.data());
    i32 n = m.WideCharToMultiByte(cp, 0, w, i32(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(n), '\0');
    i32 used = 0;
    EXPECT_EQ(m.WideCharToMultiByte(cp, 0, w, i32(wide.size()), text.data(), n, nullptr, &used), n);
    if (usedDefault) *usedDefault = used != 0;
    return text;
}

TEST_F(SimWindowsTest, EveryByteOf1252SurvivesARoundTrip) {
    std::string all;
    // NUL is left out, so byte b stands at index b - 1, which explains the subtraction in the
    // checks below.
    for (int b = 1; b < 256; ++b) all += char(b);
    std::u16string wide = ToWide(m, 1252, all);
    ASSERT_EQ(wide.size(), all.size());
    EXPECT_EQ(wide[0x80 - 1], u'\u20AC');
    EXPECT_EQ(wide[0x9F - 1], u'\u0178');
    EXPECT_EQ(wide[0x81 - 1], u'\u0081') << "an undefined byte maps to its C1 control";
    EXPECT_EQ(wide[0xE9 - 1], u'\u00E9');
    // It starts as true so that the false expected below must come from the conversion. The
    // mapping must lose nothing, not even for bytes such as 0x81 that 1252 leaves undefined.
    bool usedDefault = true;
    EXPECT_EQ(ToAnsi(m, 1252, wide, &usedDefault), all);
    EXPECT_FALSE(usedDefault);
}

TEST_F(SimWindowsTest, CharactersOutsideTheCodePageBecomeTheDefaultCharacter) {
    bool usedDefault = false;
    // Hiragana and Cyrillic are both missing from 1252, so each becomes one '?'. In 932 below, the
    // same Cyrillic letter has a two-byte code and survives, and just the Polish letter is
    // replaced.
    EXPECT_EQ(ToAnsi(m, 1252, u"a\u3042b\u0416", &usedDefault), "a?b?");
    EXPECT_TRUE(usedDefault);
    // é would be best-fitted as e; ł has no best fit in 932.
    EXPECT_EQ(ToAnsi(m, 932, u"\u0416\u0142", &usedDefault), "\x84\x47?");
    EXPECT_TRUE(usedDefault);
}

TEST_F(SimWindowsTest, CodePage932MapsItsCharactersBothWays) {
    // Each row is converted there and back, so a table entry that works in one direction only is
    // caught. In the kanji row the trail byte 0x7B is '{' by itself, and a converter that went
    // byte by byte would split the character.
    struct Case {
        std::string ansi;
        std::u16string wide;
    } cases[] = {
        {"setup", u"setup"},
        {"\x82\xa0\x82\xa2", u"\u3042\u3044"},    // hiragana
        {"\x93\xfa\x96\x7b", u"\u65E5\u672C"},    // kanji, one trail byte below 0x80
        {"\xb1\xdf", u"\uFF71\uFF9F"},            // half-width katakana
        {"\x5c\x7e", u"\\~"},                     // ASCII stays ASCII
        {"\x87\x40", u"\u2460"},                  // NEC row 13: circled digit one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToWide(m, 932, c.ansi), c.wide) << c.ansi;
        EXPECT_EQ(ToAnsi(m, 932, c.wide), c.ansi) << c.ansi;
    }
    EXPECT_EQ(ToWide(m, 932, "\x82"), u"\u30FB") << "a lead byte without its trail byte";
    // By default the lone lead byte is replaced and counts as a character. With the flag 0x8 the
    // result is 0, so a caller that wants to notice broken text must pass it.
    EXPECT_EQ(m.MultiByteToWideChar(932, 0x8, "\x82", 1, nullptr, 0), 0)
        << "MB_ERR_INVALID_CHARS refuses it";
}

TEST_F(SimWindowsTest, ConversionsCountTheTerminatorAndRefuseSmallBuffers) {
    // Code page 0 in the calls below means the process's own page. Windows 7 makes that the
    // machine's 932, without which the two kana bytes would be read differently and the counts
    // would change.
    m.codePage = 932;
    m.SetVersion(6, 1);
    u16 wide[8];
    // A length of -1 converts up to and including the NUL: 'a', one kana from two bytes, and the
    // NUL make 3. The other direction needs 1 + 2 + 1 = 4 bytes.
    EXPECT_EQ(m.MultiByteToWideChar(0, 0, "a\x82\xa0", -1, nullptr, 0), 3) << "a, one kana, NUL";
    EXPECT_EQ(m.MultiByteToWideChar(0, 0, "a\x82\xa0", -1, wide, 8), 3);
    EXPECT_EQ(wide[1], 0x3042);
    EXPECT_EQ(wide[2], 0);
    // Two units cannot hold the three needed, so the result is 0 and not a shortened text. Callers
    // have to treat 0 as failure.
    EXPECT_EQ(m.MultiByteToWideChar(0, 0, "a\x82\xa0", -1, wide, 2), 0);
    EXPECT_EQ(m.MultiByteToWideChar(0, 0, "abc", 0, wide, 8), 0) << "no input is an error";
    const u16 text[] = {'a', 0x3042, 0};
    char ansi[8];
    EXPECT_EQ(m.WideCharToMultiByte(0, 0, text, -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(m.WideCharToMultiByte(0, 0, text, -1, ansi, 8, nullptr, nullptr), 4);
    EXPECT_STREQ(ansi, "a\x82\xa0");
    EXPECT_EQ(m.WideCharToMultiByte(0, 0, text, -1, ansi, 3, nullptr, nullptr), 0);
    EXPECT_EQ(m.GetACP(), 932u);
}

// ---- Versions and the registry -----------------------------------------------------------

TEST_F(SimWindowsTest, GetVersionExFillsTheRecordItsSizeFieldNames) {
    // The union lets the record be looked at byte by byte, with four bytes behind it as a guard.
    // The 0xEE filling makes a write past the announced size visible at bytes[148] or bytes[156].
    union {
        OsVersionInfoExA ex;
        u8 bytes[sizeof(OsVersionInfoExA) + 4];
    } r;
    std::memset(&r, 0xEE, sizeof r);
    // The size field is an input and must be set before each call. 148 selects the short record
    // and 156 the one with the service pack fields, and the call leaves everything behind that
    // size alone.
    r.ex.base.dwOSVersionInfoSize = 148;
    ASSERT_NE(m.GetVersionExA(&r.ex.base), 0);
    EXPECT_EQ(r.ex.base.dwMajorVersion, 10u);
    EXPECT_EQ(r.ex.base.dwMinorVersion, 0u);
    EXPECT_EQ(r.ex.base.dwBuildNumber, 19045u);
    EXPECT_EQ(r.ex.base.dwPlatformId, 2u);
    EXPECT_EQ(r.bytes[148], 0xEE) << "the short record ends at 148 bytes";

    m.SetVersion(5, 0, VerPlatformWin32Nt, 3);
    r.ex.base.dwOSVersionInfoSize = 156;
    ASSERT_NE(m.GetVersionExA(&r.ex.base), 0);
    EXPECT_EQ(r.ex.base.dwMajorVersion, 5u);
    EXPECT_EQ(r.ex.wServicePackMajor, 3);
    EXPECT_STREQ(r.ex.base.szCSDVersion, "Service Pack 3");
    EXPECT_EQ(r.ex.base.dwOSVersionInfoSize, 156u);
    EXPECT_EQ(r.bytes[156], 0xEE);

    // The size has to match one of the two records exactly. 152 lies between them and 160 is large
    // enough for both, yet both are refused.
    for (u32 size : {0u, 147u, 152u, 160u}) {
        r.ex.base.dwOSVersionInfoSize = size;
        EXPECT_EQ(m.GetVersionExA(&r.ex.base), 0) << size;
    }
    // The size is set back to a valid one, so this refusal can come only from the switch and not
    // from the size check above.
    m.versionQuerySucceeds = false;
    r.ex.base.dwOSVersionInfoSize = 148;
    EXPECT_EQ(m.GetVersionExA(&r.ex.base), 0);
}

TEST_F(SimWindowsTest, ReleaseIdIsReadWithSizeNegotiation) {
    const char* key = "Software\\Microsoft\\Windows NT\\CurrentVersion";
    Handle h = 0;
    // Result 2 is the code for something not found. It is returned for a missing key here and for
    // a missing value further down, so callers learn from the call that failed which of the two
    // was absent.
    EXPECT_EQ(m.RegOpenKeyExA(HkeyLocalMachine, key, 0, KeyRead, &h), 2) << "a new machine";

    m.SetReleaseId("1809");
    // Key names are compared without regard to case, as is the value name "releaseid" below.
    ASSERT_EQ(m.RegOpenKeyExA(HkeyLocalMachine, "SOFTWARE\\microsoft\\windows nt\\currentversion",
                              0, KeyRead, &h),
              0);
    u8 data[64];
    u32 size = 64, type = 0;
    std::memset(data, 0xEE, sizeof data);
    // "1809" needs 5 bytes with its NUL. With 4 the call gives 234, puts 5 in size and writes no
    // data, so a caller can enlarge the buffer and ask again.
    size = 4;
    EXPECT_EQ(m.RegQueryValueExA(h, "ReleaseId", nullptr, &type, data, &size), 234);
    EXPECT_EQ(size, 5u) << "the size needed, NUL included";
    EXPECT_EQ(data[0], 0xEE) << "a buffer too small is left alone";
    // The failed call changed size to 5, so it has to be set again to describe the real buffer.
    // After success it holds the bytes stored, and data[5] shows that nothing went beyond them.
    size = 64;
    EXPECT_EQ(m.RegQueryValueExA(h, "releaseid", nullptr, &type, data, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(type, 1u);  // REG_SZ
    EXPECT_EQ(std::memcmp(data, "1809\0", 5), 0);
    EXPECT_EQ(data[5], 0xEE);
    // Registry keys are counted among the open handles and can also be counted by kind. A key left
    // open would therefore show up in any test that expects 0 at the end.
    EXPECT_EQ(m.openHandles("registry"), 1u);
    EXPECT_EQ(m.RegCloseKey(h), 0);
    EXPECT_EQ(m.openHandles(), 0u);

    // This takes away the value and leaves its key, unlike the new machine above, where the key
    // itself is missing. Code that reads the value meets two different failing calls.
    m.RemoveReleaseId();
    ASSERT_EQ(m.RegOpenKeyExA(HkeyLocalMachine, key, 0, KeyRead, &h), 0) << "the key stays";
    EXPECT_EQ(m.RegQueryValueExA(h, "ReleaseId", nullptr, &type, data, &size), 2);
    m.RegCloseKey(h);
    EXPECT_EQ(m.RegOpenKeyExA(HkeyLocalMachine, "Software\\Nowhere", 0, KeyRead, &h), 2);
}

// ---- Late binding -------------------------------------------------------------------------

TEST_F(SimWindowsTest, FunctionsAreFoundOnlyInTheirModuleAndWhenTheMachineHasThem) {
    Handle kernel32 = m.GetModuleHandleA("kernel32");
    EXPECT_NE(kernel32, 0u);
    // A module is found with or without its extension and in any case, and both spellings give the
    // same handle. Function names, by contrast, must match exactly.
    EXPECT_EQ(m.GetModuleHandleA("KERNEL32.DLL"), kernel32);
    Handle advapi32 = m.GetModuleHandleA("advapi32.dll");
    EXPECT_NE(advapi32, 0u);
    EXPECT_EQ(m.GetModuleHandleA("mpr.dll"), 0u) << "not loaded yet";

    Proc wow = m.GetProcAddress(kernel32, "IsWow64Process");
    Proc token = m.GetProcAddress(advapi32, "CheckTokenMembership");
    Proc dll = m.GetProcAddress(kernel32, "SetDefaultDllDirectories");
    EXPECT_NE(wow, 0u);
    EXPECT_NE(token, 0u);
    EXPECT_NE(dll, 0u);
    EXPECT_NE(wow, token);
    EXPECT_EQ(m.GetProcAddress(advapi32, "IsWow64Process"), 0u) << "wrong module";
    EXPECT_EQ(m.GetProcAddress(kernel32, "iswow64process"), 0u) << "names keep their case";

    // The switches are turned off after tokens were handed out, and the lookups then give 0. The
    // machine is asked afresh each time and does not repeat an earlier answer.
    m.hasIsWow64Process = false;
    m.hasCheckTokenMembership = false;
    m.hasSetDefaultDllDirectories = false;
    EXPECT_EQ(m.GetProcAddress(kernel32, "IsWow64Process"), 0u);
    EXPECT_EQ(m.GetProcAddress(advapi32, "CheckTokenMembership"), 0u);
    EXPECT_EQ(m.GetProcAddress(kernel32, "SetDefaultDllDirectories"), 0u);
}

TEST_F(SimWindowsTest, LateBoundCallsAnswerFromTheMachine) {
    Proc wow = m.GetProcAddress(m.GetModuleHandleA("kernel32"), "IsWow64Process");
    // 7 is neither true nor false, so an answer of 1 must have been written by the call. After the
    // failing call the 7 is still there, so code may read the answer only when the call succeeded.
    i32 answer = 7;
    m.isWow64 = true;
    EXPECT_EQ(m.CallIsWow64Process(wow, m.GetCurrentProcess(), &answer), 1);
    EXPECT_EQ(answer, 1);
    m.isWow64CallSucceeds = false;
    answer = 7;
    EXPECT_EQ(m.CallIsWow64Process(wow, m.GetCurrentProcess(), &answer), 0);
    EXPECT_EQ(answer, 7);

    Handle advapi32 = m.GetModuleHandleA("advapi32.dll");
    Proc token = m.GetProcAddress(advapi32, "CheckTokenMembership");
    Proc allocate = m.GetProcAddress(advapi32, "AllocateAndInitializeSid");
    Proc free = m.GetProcAddress(advapi32, "FreeSid");
    // This authority with the two numbers 32 and 544 names the built-in Administrators group, and
    // 545 in the last place names Users. The 2 in the calls below says how many of the eight
    // numbers count.
    const u8 nt[6] = {0, 0, 0, 0, 0, 5};
    void* administrators = nullptr;
    ASSERT_TRUE(
        m.CallAllocateAndInitializeSid(allocate, nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &administrators));
    void* users = nullptr;
    ASSERT_TRUE(m.CallAllocateAndInitializeSid(allocate, nt, 2, 32, 545, 0, 0, 0, 0, 0, 0, &users));
    // The call itself returns 1 in both rounds, and membership is reported separately through the
    // pointer. Users is asked too, so that code passing the wrong group cannot get a yes just
    // because isAdministrator is set.
    for (bool admin : {true, false}) {
        m.isAdministrator = admin;
        i32 member = 7;
        EXPECT_EQ(m.CallCheckTokenMembership(token, 0, administrators, &member), 1);
        EXPECT_EQ(member, admin ? 1 : 0);
        EXPECT_EQ(m.CallCheckTokenMembership(token, 0, users, &member), 1);
        EXPECT_EQ(member, 0) << "only the Administrators group answers";
    }
    // A group identifier counts as a heap block until FreeSid, so leaks are found by the same
    // counter as for ordinary memory.
    EXPECT_EQ(m.liveHeapBlocks(), 2u);
    EXPECT_EQ(m.CallFreeSid(free, administrators), nullptr);
    EXPECT_EQ(m.CallFreeSid(free, users), nullptr);
    EXPECT_EQ(m.liveHeapBlocks(), 0u);
    // A second free of the same pointer throws instead of returning an error. Such mistakes end
    // the test at once and cannot be overlooked as a failed call.
    EXPECT_THROW(m.CallFreeSid(free, users), SimulationMisuse);
    EXPECT_THROW(m.CallFreeSid(token, nullptr), SimulationMisuse) << "a token of another function";

    EXPECT_THROW(m.CallIsWow64Process(token, m.GetCurrentProcess(), &answer), SimulationMisuse)
        << "a token of another function";
}

TEST_F(SimWindowsTest, UniversalNamesComeFromMappedDrives) {
    m.mappedDrives['Z'] = "\\\\server\\share";
    // The library must be loaded before it can be looked up, since mpr.dll is not among the
    // modules present from the start. GetModuleHandleA would otherwise give 0.
    ASSERT_NE(m.LoadLibraryA("C:\\Windows\\system32\\mpr.dll"), 0u);
    EXPECT_TRUE(Logged(m, "LoadLibraryA(\"C:\\Windows\\system32\\mpr.dll\")"));
    Proc wnet = m.GetProcAddress(m.GetModuleHandleA("mpr.dll"), "WNetGetUniversalNameA");
    ASSERT_NE(wnet, 0u);

    // The call puts a char* at the very start of the buffer and the text it points to behind it,
    // so the buffer needs the alignment of a pointer.
    alignas(char*) char buffer[2000];
    u32 size = sizeof buffer;
    ASSERT_EQ(m.CallWNetGetUniversalNameA(wnet, "z:\\dl\\setup.exe", UniversalNameInfoLevel,
                                          buffer, &size),
              0u);
    char* name;
    // Copying the bytes reads the pointer without treating a char array as another type. The text
    // must lie in the same buffer, so the name is valid only as long as the buffer is.
    std::memcpy(&name, buffer, sizeof name);
    EXPECT_STREQ(name, "\\\\server\\share\\dl\\setup.exe");
    EXPECT_TRUE(name > buffer && name < buffer + sizeof buffer) << "the text is in the buffer";

    // The size covers the pointer, the 27 characters and the NUL: 36 bytes where pointers have 8
    // bytes. One byte less gives 234 and stores the size needed.
    u32 needed = u32(sizeof(char*) + std::strlen("\\\\server\\share\\dl\\setup.exe") + 1);
    size = needed - 1;
    EXPECT_EQ(m.CallWNetGetUniversalNameA(wnet, "Z:\\dl\\setup.exe", UniversalNameInfoLevel,
                                          buffer, &size),
              234u);
    EXPECT_EQ(size, needed);
    size = sizeof buffer;
    // C: has no entry in mappedDrives, so there is no universal name and the code is 2250. A
    // caller must be ready to go on with the plain path.
    EXPECT_EQ(m.CallWNetGetUniversalNameA(wnet, "C:\\Downloads\\setup.exe",
                                          UniversalNameInfoLevel, buffer, &size),
              2250u);
}

TEST_F(SimWindowsTest, Shell32IsThereOnlyOnceLoadedAndOnlyWhenTheMachineHasIt) {
    EXPECT_EQ(m.GetModuleHandleA("shell32.dll"), 0u) << "not loaded with the exe";
    Handle shell32 = m.LoadLibraryA("C:\\Windows\\system32\\shell32.dll");
    ASSERT_NE(shell32, 0u);
    EXPECT_EQ(m.GetModuleHandleA("shell32.dll"), shell32);
    EXPECT_NE(m.GetProcAddress(shell32, "ShellExecuteExA"), 0u);
    // A second machine is used because shell32 is already loaded on m, and turning the switch off
    // there would not show that a first load fails.
    SimWindows without;
    without.shell32Available = false;
    EXPECT_EQ(without.LoadLibraryA("C:\\Windows\\system32\\shell32.dll"), 0u);
    EXPECT_EQ(without.GetModuleHandleA("shell32.dll"), 0u);
}

TEST_F(SimWindowsTest, MprLoadsOnlyWhenTheMachineHasIt) {
    m.mprAvailable = false;
    EXPECT_EQ(m.LoadLibraryA("C:\\Windows\\system32\\mpr.dll"), 0u);
    EXPECT_EQ(m.GetModuleHandleA("mpr"), 0u);
    char dir[64];
    // The result is the length without the NUL: "C:\Windows\system32" has 19 characters and no
    // backslash at the end, so a file name has to be joined with one.
    EXPECT_EQ(m.GetSystemDirectoryA(dir, sizeof dir), 19u);
    EXPECT_STREQ(dir, "C:\\Windows\\system32");
}

// ---- Processes -----------------------------------------------------------------------------

TEST_F(SimWindowsTest, CreateProcessRecordsTheStartAndCopiesTheProgram) {
    m.AddFile("C:\\Temp\\setup.exe", Program());
    // This is an array and not a pointer to a literal because CreateProcessA takes a command line
    // it may write to. With no application name passed, the program is found from the first quoted
    // part.
    char commandLine[] = "\"C:\\Temp\\setup.exe\" \"C:\\Downloads\\setup.exe\" /s";
    StartupInfoA si{};
    si.cb = StartupInfoSize;
    ProcessInformation pi{};
    ASSERT_EQ(m.CreateProcessA(nullptr, commandLine, nullptr, nullptr, 0, 0, nullptr,
                               "C:\\Downloads\\", &si, &pi),
              1);
    ASSERT_EQ(m.starts.size(), 1u);
    const ProcessStart& s = m.starts[0];
    EXPECT_EQ(s.api, "CreateProcessA");
    EXPECT_EQ(s.commandLine, commandLine);
    EXPECT_EQ(s.currentDirectory, "C:\\Downloads\\");
    // 68 is the size of the 32-bit startup record, which the caller has to put in cb. The start
    // keeps it, so a test can tell when the stub passed another value.
    EXPECT_EQ(s.cbSize, 68u);
    EXPECT_EQ(s.processHandle, pi.hProcess);
    EXPECT_EQ(s.image, Program());

    EXPECT_FALSE(m.DeleteFileA("C:\\Temp\\setup.exe")) << "a running program's file";
    // The finite wait must come first. It times out and leaves the process running, while the
    // infinite wait ends it. Only then can the file be deleted, even though both handles are still
    // open.
    EXPECT_EQ(m.WaitForSingleObject(pi.hProcess, 5000), 0x102u) << "it runs until it is waited for";
    EXPECT_EQ(m.WaitForSingleObject(pi.hProcess, Infinite), 0u);
    EXPECT_TRUE(m.starts[0].waitedFor);
    EXPECT_TRUE(m.DeleteFileA("C:\\Temp\\setup.exe"));
    EXPECT_EQ(m.starts[0].image, Program()) << "the copy outlives the file";
    // A start gives two handles, one for the process and one for its thread, and the caller has to
    // close both. Waiting closes neither.
    EXPECT_EQ(m.openHandles(), 2u);
    EXPECT_TRUE(m.CloseHandle(pi.hThread));
    EXPECT_TRUE(m.CloseHandle(pi.hProcess));
    EXPECT_EQ(m.openHandles(), 0u);
}

TEST_F(SimWindowsTest, StartsFailWhenTheProgramCannotRun) {
    m.AddFile("C:\\Temp\\setup.exe", Program());
    m.AddFile("C:\\Temp\\blocked.exe", Program());
    m.FindFile("C:\\Temp\\blocked.exe")->executable = false;
    m.AddFile("C:\\Temp\\open.exe", Program());
    m.AddFile("C:\\Temp\\text.exe", Bytes("MZ but no program"));
    // The cut at 0x50 keeps the signature and the machine field but leaves the headers incomplete,
    // so a check of those fields alone would let it pass.
    std::vector<u8> cut = Program();
    cut.resize(0x50);
    m.AddFile("C:\\Temp\\cut.exe", cut);
    m.AddFile("C:\\Temp\\x64.exe", Program(0x8664));
    m.AddFile("C:\\Temp\\arm.exe", Program(0x01C4));
    // The writer stays open throughout the loop, because the row for open.exe depends on it. It is
    // closed after the rows are done.
    Handle writer = Create("C:\\Temp\\open.exe");
    struct Case {
        const char* what;
        const char* file;
        bool startsSucceed;
    } cases[] = {
        {"a start the machine refuses", "C:\\Temp\\setup.exe", false},
        {"a missing file", "C:\\Temp\\none.exe", true},
        {"a folder", "C:\\Temp", true},
        {"a blocked program", "C:\\Temp\\blocked.exe", true},
        {"a file still open for writing", "C:\\Temp\\open.exe", true},
        {"a file that is no program: ERROR_BAD_EXE_FORMAT", "C:\\Temp\\text.exe", true},
        {"PE headers cut short", "C:\\Temp\\cut.exe", true},
        {"an x64 program on 32-bit Windows", "C:\\Temp\\x64.exe", true},
        {"a program for another processor", "C:\\Temp\\arm.exe", true},
    };
    // Each file is tried through both ways of starting, so the two cannot disagree about what
    // runs. Sizes, verb and mask are valid throughout, which leaves the file or the machine as the
    // reason for the failure.
    for (const Case& c : cases) {
        m.processStartsSucceed = c.startsSucceed;
        std::string line = std::string("\"") + c.file + "\" x";
        StartupInfoA si{};
        si.cb = StartupInfoSize;
        ProcessInformation pi{};
        EXPECT_EQ(m.CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &si, &pi),
                  0)
            << c.what;
        ShellExecuteInfoA sei{};
        sei.cbSize = ShellExecuteInfoSize;
        sei.fMask = SeeMaskNoCloseProcess;
        sei.lpVerb = "open";
        sei.lpFile = c.file;
        sei.nShow = SwShow;
        EXPECT_EQ(ShellExecute(&sei), 0) << c.what;
        EXPECT_EQ(sei.hProcess, 0u);
    }
    // Starts are allowed again and setup.exe is a good program, so the missing folder is the only
    // thing that can stop this one.
    m.processStartsSucceed = true;
    char line[] = "\"C:\\Temp\\setup.exe\"";
    StartupInfoA si{};
    si.cb = StartupInfoSize;
    ProcessInformation pi{};
    EXPECT_EQ(m.CreateProcessA(nullptr, line, nullptr, nullptr, 0, 0, nullptr, "C:\\Nowhere\\",
                               &si, &pi),
              0)
        << "a current folder that does not exist";
    // Failed starts are not recorded. Tests can therefore take the size of starts as the number of
    // programs that really ran.
    EXPECT_TRUE(m.starts.empty());
    m.CloseHandle(writer);

    // The format refusals say so; 64-bit Windows starts the x64 program.
    for (const char* file : {"C:\\Temp\\text.exe", "C:\\Temp\\x64.exe"}) {
        m.lastError = 0;
        ShellExecuteInfoA sei{};
        sei.cbSize = ShellExecuteInfoSize;
        sei.lpFile = file;
        EXPECT_EQ(ShellExecute(&sei), 0) << file;
        EXPECT_EQ(m.lastError, 193u) << file;
    }
    // isWow64 says that this 32-bit process runs on 64-bit Windows, which is why the file refused
    // with 193 just before now starts.
    m.isWow64 = true;
    ShellExecuteInfoA sei{};
    sei.cbSize = ShellExecuteInfoSize;
    sei.lpFile = "C:\\Temp\\x64.exe";
    EXPECT_EQ(ShellExecute(&sei), 1) << "x64 on 64-bit Windows";
}

// A program file as the loader first sees it: "MZ", the PE signature at
// e_lfanew (64), an i386 machine, one section of 16 bytes at file offset 200.
std::vector<u8> SmallProgram() {
    // 216 is the section's offset 200 plus its 16 bytes, so the file ends exactly where the
    // section does. The optional header has size 0, which puts the section table at 64 + 4 + 20 =
    // 88.
    std::vector<u8> b(216, 0);
    b[0] = 'M', b[1] = 'Z', b[60] = 64;
    b[64] = 'P', b[65] = 'E';
    b[64 + 4] = 0x4C, b[64 + 5] = 0x01;     // Machine: i386
    b[64 + 6] = 1;                          // NumberOfSections
    b[88 + 16] = 16, b[88 + 20] = 200;      // SizeOfRawData, PointerToRawData
    return b;
}

TEST_F(SimWindowsTest, WhereStartsNeedProgramsOnlyAWholeProgramStarts) {
    const std::vector<u8> program = SmallProgram();
    // Dropping a single byte leaves 215, one short of the section's end at 216. It is the smallest
    // cut there is, so an off-by-one in the check would show.
    std::vector<u8> cut(program.begin(), program.end() - 1);
    std::vector<u8> noPe = program;
    noPe[65] = 'X';
    std::vector<u8> longer = program;
    longer.insert(longer.end(), 100, 'x');  // bytes after the last section
    const std::pair<const char*, std::vector<u8>> rows[] = {
        {"a whole program", program}, {"bytes after its last section", longer},
        {"cut inside its section", cut}, {"no PE signature", noPe}, {"text", Bytes("a text")}};
    m.startsNeedPrograms = true;
    for (const auto& [what, bytes] : rows) {
        m.AddFile("C:\\Temp\\p.exe", bytes);
        bool whole = bytes == program || bytes == longer;
        ShellExecuteInfoA sei{};
        sei.cbSize = ShellExecuteInfoSize;
        sei.lpVerb = "open";
        sei.lpFile = "C:\\Temp\\p.exe";
        EXPECT_EQ(ShellExecute(&sei) != 0, whole) << what;
        // The same name is used for every row, so the file is taken away before the next one is
        // added.
        m.Remove("C:\\Temp\\p.exe");
    }
    m.startsNeedPrograms = false;
    m.AddFile("C:\\Temp\\p.exe", cut);
    ShellExecuteInfoA sei{};
    sei.cbSize = ShellExecuteInfoSize;
    sei.lpFile = "C:\\Temp\\p.exe";
    EXPECT_NE(ShellExecute(&sei), 0) << "by default only the headers are looked at";
}

TEST_F(SimWindowsTest, ShellExecuteGivesAProcessHandleOnlyWhenAskedFor) {
    m.AddFile("C:\\Temp\\setup.exe", Program());
    ShellExecuteInfoA sei{};
    sei.cbSize = ShellExecuteInfoSize;
    sei.lpVerb = "open";
    sei.lpFile = "C:\\Temp\\setup.exe";
    sei.lpParameters = "\"C:\\Downloads\\setup.exe\" /noadmin";
    sei.nShow = SwShow;
    // The mask is still 0, so the program starts without a process handle and nothing has to be
    // closed. The start is recorded all the same, which makes the elevated one below the second
    // entry.
    ASSERT_EQ(ShellExecute(&sei), 1);
    EXPECT_EQ(sei.hProcess, 0u);
    EXPECT_EQ(m.openHandles(), 0u);

    sei.fMask = SeeMaskNoCloseProcess;
    sei.lpVerb = "runas";
    ASSERT_EQ(ShellExecute(&sei), 1);
    EXPECT_NE(sei.hProcess, 0u);
    ASSERT_EQ(m.starts.size(), 2u);
    const ProcessStart& s = m.starts[1];
    EXPECT_EQ(s.api, "ShellExecuteExA");
    EXPECT_EQ(s.verb, "runas");
    EXPECT_EQ(s.file, "C:\\Temp\\setup.exe");
    EXPECT_EQ(s.parameters, "\"C:\\Downloads\\setup.exe\" /noadmin");
    EXPECT_EQ(s.directory, "");
    EXPECT_EQ(s.fMask, 0x40u);
    EXPECT_EQ(s.nShow, 5u);
    EXPECT_EQ(s.processHandle, sei.hProcess);
    EXPECT_EQ(m.WaitForSingleObject(sei.hProcess, Infinite), 0u);
    EXPECT_TRUE(m.starts[1].waitedFor);
    // Waiting marks only the start whose handle was waited for. The first start gave no handle, so
    // it could not be waited for at all.
    EXPECT_FALSE(m.starts[0].waitedFor);

    // Declining affects only the verb "runas". The same record with "open" starts right
    // afterwards, so the refusal comes from the prompt and not from the file.
    m.userAcceptsElevation = false;
    EXPECT_EQ(ShellExecute(&sei), 0) << "the user declines the elevation prompt";
    sei.lpVerb = "open";
    EXPECT_EQ(ShellExecute(&sei), 1);
    sei.cbSize = 64;
    EXPECT_EQ(ShellExecute(&sei), 0) << "a record size of another ABI";
}

// ---- Faults -------------------------------------------------------------------------------

TEST_F(SimWindowsTest, AFaultHitsExactlyTheNthUseOfItsCall) {
    m.AddFile("C:\\Temp\\a.bin", Bytes("0123456789"));
    // Uses are counted from 1. The three reads give "01", a failure and "23", and the fourth goes
    // on with "45", so a single fault passes and leaves no trace in the position.
    m.FailAt("ReadFile", 2);
    Handle h = OpenRead("C:\\Temp\\a.bin");
    u32 counts[3];
    i32 results[3];
    for (int i = 0; i < 3; ++i) Read(h, 2, &counts[i], &results[i]);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(counts[1], 0u);
    EXPECT_EQ(counts[2], 2u);
    EXPECT_EQ(Read(h, 2), "45") << "the failed read did not move the position";
    EXPECT_EQ(m.Count("ReadFile"), 4u) << "the failed use counts";
}

TEST_F(SimWindowsTest, ShortFaultsTransferHalf) {
    m.AddFile("C:\\Temp\\a.bin", Bytes("0123456789"));
    // Half is rounded down: 9 bytes asked for give 4, and 5 to write give 2. The call still
    // reports success, so only code that compares the count with what it asked for will notice.
    m.FailAt("ReadFile", 1, FaultMode::Short);
    m.FailAt("WriteFile", 1, FaultMode::Short);
    Handle h = OpenRead("C:\\Temp\\a.bin");
    u32 count;
    i32 result;
    EXPECT_EQ(Read(h, 9, &count, &result).substr(0, 4), "0123");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(result, 1);
    m.CloseHandle(h);

    Handle w = Create("C:\\Temp\\copy.bin");
    u32 written = 0;
    EXPECT_NE(m.WriteFile(w, "abcde", 5, &written, nullptr), 0);
    EXPECT_EQ(written, 2u);
    m.CloseHandle(w);
    EXPECT_EQ(m.FindFile("C:\\Temp\\copy.bin")->data, Bytes("ab"));
}

TEST_F(SimWindowsTest, EachCallFailsWithItsOwnFailureValue) {
    m.AddFile("C:\\Downloads\\setup.exe", Bytes("MZ"));
    const char* calls[] = {"CreateFileA",       "GetFileSize",        "GetVersionExA",
                           "RegOpenKeyExA",     "GetModuleHandleA",   "GetProcAddress",
                           "GetTempPathA",      "GetModuleFileNameA", "MultiByteToWideChar",
                           "IsWow64Process",    "HeapAlloc",          "MessageBoxA",
                           "FindFirstFileA",    "LoadLibraryA",       "AllocateAndInitializeSid"};
    for (const char* call : calls) m.FailAt(call, 1);

    // The values Windows gives, as the contract suite shows them under Wine;
    // RegOpenKeyExA's, GetTempPathA's and MessageBoxA's are failures Wine
    // cannot be made to have.
    using contract::FailureOf;
    EXPECT_EQ(u64(OpenRead("C:\\Downloads\\setup.exe")), FailureOf("CreateFileA"));
    Handle h = OpenRead("C:\\Downloads\\setup.exe");
    EXPECT_EQ(m.GetFileSize(h, nullptr), FailureOf("GetFileSize"));
    OsVersionInfoA v{};
    v.dwOSVersionInfoSize = 148;
    EXPECT_EQ(u64(m.GetVersionExA(&v)), FailureOf("GetVersionExA"));
    Handle key = 0;
    EXPECT_EQ(m.RegOpenKeyExA(HkeyLocalMachine, "Software", 0, KeyRead, &key), 5);
    EXPECT_EQ(m.GetModuleHandleA("kernel32"), FailureOf("GetModuleHandleA"));
    EXPECT_EQ(m.GetProcAddress(m.GetModuleHandleA("kernel32"), "IsWow64Process"),
              FailureOf("GetProcAddress"));
    char buffer[261];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(m.GetTempPathA(256, buffer), 0u);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(m.GetModuleFileNameA(0, buffer, 261), FailureOf("GetModuleFileNameA"));
    EXPECT_EQ(buffer[0], '\0');
    u16 wide[4];
    EXPECT_EQ(u64(m.MultiByteToWideChar(0, 0, "a", 1, wide, 4)), FailureOf("MultiByteToWideChar"));
    Proc wow = m.GetProcAddress(m.GetModuleHandleA("kernel32"), "IsWow64Process");
    i32 answer = 0;
    EXPECT_EQ(u64(m.CallIsWow64Process(wow, m.GetCurrentProcess(), &answer)),
              FailureOf("IsWow64Process"));
    EXPECT_EQ(u64(reinterpret_cast<std::uintptr_t>(m.HeapAlloc(16))), FailureOf("HeapAlloc"));
    EXPECT_EQ(m.MessageBoxA(0, "text", "caption", MbIconErrorOk), 0);
    EXPECT_TRUE(m.boxes.empty()) << "a box that failed was never shown";
    FindDataA data;
    EXPECT_EQ(u64(m.FindFirstFileA("C:\\Downloads\\setup.exe", &data)), FailureOf("FindFirstFileA"));
    EXPECT_EQ(m.LoadLibraryA("C:\\Windows\\system32\\mpr.dll"), FailureOf("LoadLibraryA"));
    const u8 nt[6] = {0, 0, 0, 0, 0, 5};
    void* sid = nullptr;
    Proc allocate = m.GetProcAddress(m.GetModuleHandleA("advapi32.dll"), "AllocateAndInitializeSid");
    EXPECT_EQ(u64(m.CallAllocateAndInitializeSid(allocate, nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid)),
              FailureOf("AllocateAndInitializeSid"));

    m.CloseHandle(h);
    EXPECT_EQ(m.openHandles(), 0u);
    EXPECT_EQ(m.liveHeapBlocks(), 0u);
}

// A fault, an intrusion or a count names a call as the table of Windows calls
// does; any other name would wait for a call that never comes, so it is
// refused at once, naming the name.
TEST_F(SimWindowsTest, ACallTheTableLacksIsRefusedWhereverItIsNamed) {
    struct Use {
        const char* what;
        std::function<void(SimWindows&, const std::string&)> name;
    };
    const Use uses[] = {
        {"FailAt", [](SimWindows& w, const std::string& n) { w.FailAt(n, 1); }},
        {"After", [](SimWindows& w, const std::string& n) { w.After(n, 1, [](SimWindows&) {}); }},
        {"Count", [](SimWindows& w, const std::string& n) { (void)w.Count(n); }},
        {"CalledAnyOf", [](SimWindows& w, const std::string& n) { (void)w.CalledAnyOf(n); }},
    };
    const char* const unknown[] = {
        "CreatFileA",      // a typo
        "createfilea",     // names are spelt as Windows spells them
        "CallCreateFileA", // an import is not bound at run time
        "CallCall",        // nor is "Call" itself a call
        "SystemFunction036",  // the export's name, not the call's
        "",
    };
    for (const Use& use : uses) {
        for (const char* name : unknown) {
            SimWindows fresh;
            try {
                use.name(fresh, name);
                ADD_FAILURE() << use.what << "(\"" << name << "\") was accepted";
            } catch (const SimulationMisuse& e) {
                EXPECT_NE(std::string(e.what()).find(std::string("\"") + name + "\""),
                          std::string::npos)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find(use.what), std::string::npos) << e.what();
            }
            EXPECT_TRUE(fresh.faults.empty() && fresh.intrusions.empty()) << name;
        }
        for (const char* name : {"CreateFileA", "HeapFree", "ExitProcess", "IsWow64Process",
                                 "CallIsWow64Process", "CreateThread", "CallSelectObject"}) {
            SimWindows fresh;
            EXPECT_NO_THROW(use.name(fresh, name)) << use.what << "(\"" << name << "\")";
        }
    }
}

TEST_F(SimWindowsTest, ABoundCallIsNamedWithOrWithoutCall) {
    m.FailAt("IsWow64Process", 1);
    m.FailAt("CallIsWow64Process", 3);
    Proc fn = m.GetProcAddress(m.GetModuleHandleA("kernel32"), "IsWow64Process");
    ASSERT_NE(fn, 0u);
    i32 wow64 = 0;
    i32 results[3];
    for (i32& r : results) r = m.CallIsWow64Process(fn, m.GetCurrentProcess(), &wow64);
    EXPECT_EQ(results[0], 0);
    EXPECT_NE(results[1], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(m.Count("IsWow64Process"), 3u);
    EXPECT_EQ(m.Count("CallIsWow64Process"), 3u);
    EXPECT_EQ(m.callCounts.count("IsWow64Process"), 0u) << "recorded under the seam's name";
}

TEST_F(SimWindowsTest, AFaultForEveryUseFailsThemAll) {
    // The number 0 stands for every use, where a positive number picks out one.
    m.FailAt("GetProcAddress", 0);
    Handle kernel32 = m.GetModuleHandleA("kernel32");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.GetProcAddress(kernel32, "IsWow64Process"), 0u);
}

// ---- Memory --------------------------------------------------------------------------------

TEST_F(SimWindowsTest, HeapBlocksAreCountedAndLimited) {
    // The limit is inclusive: 1000 bytes are granted and 1001 refused. It applies to reservations
    // as well, as the VirtualAlloc below shows.
    m.heapLimit = 1000;
    void* a = m.HeapAlloc(1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(m.HeapAlloc(1001), nullptr);
    EXPECT_EQ(m.HeapReAlloc(a, 1001), nullptr) << "and the block stays";
    // After the failed growth the old pointer is still valid and is used here. After this success
    // only b may be used, and the count of 1 shows that the block was replaced and not added to.
    void* b = m.HeapReAlloc(a, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(m.liveHeapBlocks(), 1u);
    m.HeapFree(b);
    EXPECT_EQ(m.liveHeapBlocks(), 0u);
    EXPECT_THROW(m.HeapFree(b), SimulationMisuse);
    EXPECT_EQ(m.VirtualAlloc(nullptr, 1001, MemReserve, PageNoAccess), nullptr);
    EXPECT_TRUE(m.Log().empty()) << "memory calls are recorded, not printed";
    // The seven are two HeapAlloc, two HeapReAlloc, two HeapFree and one VirtualAlloc. Refused
    // calls are recorded, and so is the second free, which threw.
    ASSERT_EQ(m.calls.size(), 7u);
    EXPECT_EQ(m.calls[0].call, "HeapAlloc");
    EXPECT_EQ(m.calls[0].Arg(0).number, 1000);
    EXPECT_EQ(m.calls[6].call, "VirtualAlloc");
    EXPECT_EQ(m.calls[6].Arg(1).number, 1001);
    EXPECT_TRUE(m.calls[6].memory);
    EXPECT_EQ(m.Count("HeapAlloc"), 2u);
}

TEST_F(SimWindowsTest, ReservedAddressSpaceIsCommittedInPiecesAndReleasedWhole) {
    const u32 reserve = 64u << 20;
    u8* base = static_cast<u8*>(m.VirtualAlloc(nullptr, reserve, MemReserve, PageNoAccess));
    ASSERT_NE(base, nullptr);
    // The whole reservation counts as one block, no matter how many pieces of it are committed
    // later.
    EXPECT_EQ(m.liveHeapBlocks(), 1u);
    ASSERT_EQ(m.VirtualAlloc(base, 8192, MemCommit, PageReadWrite), base);
    base[0] = 1;
    base[8191] = 2;
    // Pages are 4096 bytes, so the first commit covers two of them and this one begins at the
    // third. The result is the address asked for, and bytes written earlier have to survive.
    ASSERT_EQ(m.VirtualAlloc(base + 8192, 100, MemCommit, PageReadWrite), base + 8192);
    base[8192 + 99] = 3;
    EXPECT_EQ(base[0], 1) << "committing more keeps what is there";
    // The range starts 4096 bytes before the end and asks for 8192, so half of it would lie
    // outside. The call refuses it as a whole.
    EXPECT_EQ(m.VirtualAlloc(base + reserve - 4096, 8192, MemCommit, PageReadWrite), nullptr)
        << "a commit past the reservation";
    // This gives back the second and third pages, and the next line commits only the second again.
    // Its last byte is base[8191], which held 2 before and must now be 0.
    EXPECT_NE(m.VirtualFree(base + 4096, 8192, MemDecommit), 0);
    EXPECT_EQ(m.VirtualAlloc(base + 4096, 4096, MemCommit, PageReadWrite), base + 4096);
    EXPECT_EQ(base[8191], 0) << "decommitted pages come back as zeros";
    // The two refused releases come first because they must leave the reservation intact. Only the
    // base address with size 0 frees it, after which base may not be used.
    EXPECT_EQ(m.VirtualFree(base + 4096, 0, MemRelease), 0) << "release takes the base";
    EXPECT_EQ(m.VirtualFree(base, reserve, MemRelease), 0) << "and size 0";
    EXPECT_NE(m.VirtualFree(base, 0, MemRelease), 0);
    EXPECT_EQ(m.liveHeapBlocks(), 0u);

    u8* both = static_cast<u8*>(
        m.VirtualAlloc(nullptr, 100000, MemReserve | MemCommit, PageReadWrite));
    ASSERT_NE(both, nullptr);
    // Writing the last byte shows that the whole size was committed in one step, with no separate
    // commit needed.
    both[99999] = 1;
    EXPECT_NE(m.VirtualFree(both, 0, MemRelease), 0);
}

// ---- The log and runs -------------------------------------------------------------------------

// stubsim's package: read in place, and a write never reaches the caller's bytes.
TEST_F(SimWindowsTest, ASharedFileIsReadInPlaceAndCopiedOnlyWhenWritten) {
    auto bytes = std::make_shared<const std::vector<u8>>(Bytes("package"));
    m.AddSharedFile("C:\\Downloads\\setup.exe", bytes);
    Handle h = OpenRead("C:\\Downloads\\setup.exe");
    u32 count = 0;
    EXPECT_EQ(Read(h, 7, &count), "package");
    EXPECT_EQ(m.CloseHandle(h), 1);
    EXPECT_TRUE(m.FindFile("C:\\Downloads\\setup.exe")->data.empty()) << "not copied";
    // OpenExisting keeps the contents, where CreateAlways would empty the file. Writing "P" at
    // position 0 then changes one letter in the machine's own copy.
    h = m.CreateFileA("C:\\Downloads\\setup.exe", GenericWrite, 0, nullptr, OpenExisting, 0, 0);
    EXPECT_EQ(Write(h, "P"), 1u);
    m.CloseHandle(h);
    EXPECT_EQ(Read(OpenRead("C:\\Downloads\\setup.exe"), 7), "Package");
    EXPECT_EQ(*bytes, Bytes("package")) << "the caller's bytes stay as they were";
}

TEST_F(SimWindowsTest, TheLogNamesEveryArgument) {
    Handle h = m.CreateFileA("C:\\Temp\\setup.exe", GenericWrite, FileShareRead, nullptr,
                             CreateAlways, FileAttributeNormal, 0);
    u32 written;
    m.WriteFile(h, "ab", 2, &written, nullptr);
    m.CloseHandle(h);
    m.MessageBoxA(0, "Text", "C:\\Downloads\\setup.exe", MbIconErrorOk);
    // Text is printed in quotes, flags in hexadecimal, and pointers only as ptr or null, since
    // addresses differ from run to run. The handle's number is put in from h for the same reason.
    // The comparison covers the whole log, so an extra call would fail it.
    std::vector<std::string> expected = {
        "CreateFileA(\"C:\\Temp\\setup.exe\", 0x40000000, 0x1, null, 2, 0x80, 0)",
        "WriteFile(" + std::to_string(h) + ", ptr, 2, ptr, null)",
        "CloseHandle(" + std::to_string(h) + ")",
        "MessageBoxA(0, \"Text\", \"C:\\Downloads\\setup.exe\", 0x10)",
    };
    EXPECT_EQ(m.Log(), expected);
    EXPECT_EQ(m.Count("CreateFileA"), 1u);
    EXPECT_TRUE(m.CalledAnyOf("MessageBoxA"));
    EXPECT_FALSE(m.CalledAnyOf("ReadFile"));
    ASSERT_EQ(m.boxes.size(), 1u);
    EXPECT_EQ(m.boxes[0].text, "Text");
    EXPECT_EQ(m.boxes[0].caption, "C:\\Downloads\\setup.exe");
    EXPECT_EQ(m.boxes[0].style, 0x10u);
}

// Through the seam, as the logic calls: each record holds the arguments as
// values and what the call gave back; the process end gives nothing back.
TEST_F(SimWindowsTest, TheRecordsHoldTheArgumentsAndTheResults) {
    m.AddFile("C:\\Downloads\\setup.exe", Bytes("abc"));
    // RunSimulated makes m the machine behind Os() while the body runs. ExitProcess ends the body,
    // and that shows as exited in the result.
    RunResult run = RunSimulated(m, [] {
        Handle h = Os().CreateFileA("C:\\Downloads\\setup.exe", GenericRead, FileShareRead,
                                    nullptr, OpenExisting, 0, 0);
        i32 high = 0;
        Os().SetFilePointer(h, 1, &high, FileBegin);
        u8 b[2];
        u32 read = 0;
        Os().ReadFile(h, b, 2, &read, nullptr);
        void* block = Os().HeapAlloc(64);
        Os().HeapFree(block);
        Os().ExitProcess(0);
    });
    ASSERT_TRUE(run.exited);
    using Kind = CallArg::Kind;
    ASSERT_EQ(m.calls.size(), 6u) << ::testing::PrintToString(m.Log());
    const CallRecord& open = m.calls[0];
    EXPECT_EQ(open.call, "CreateFileA");
    EXPECT_EQ(open.Arg(0).kind, Kind::Text);
    EXPECT_EQ(open.Arg(0).text, "C:\\Downloads\\setup.exe");
    EXPECT_EQ(open.Arg(1).kind, Kind::Flags);
    EXPECT_EQ(open.Arg(1).number, i64(GenericRead));
    EXPECT_TRUE(open.Arg(3).IsNull());
    // The result is optional, so it is checked before it is read. A call that gives nothing back,
    // such as ExitProcess below, has none, which differs from a result of 0.
    ASSERT_TRUE(open.result);
    const i64 handle = *open.result;
    EXPECT_NE(handle, i64(InvalidHandleValue));
    EXPECT_EQ(m.calls[1].Arg(0).number, handle) << "the handle the open gave";
    EXPECT_EQ(m.calls[1].Arg(2).kind, Kind::InOut);
    // This 1 is the new position after moving to offset 1, while the 1 of the ReadFile record
    // below means success.
    EXPECT_EQ(m.calls[1].result, 1);
    EXPECT_EQ(m.calls[2].Arg(2).number, 2);
    EXPECT_EQ(m.calls[2].result, 1);
    EXPECT_TRUE(m.calls[3].memory);
    EXPECT_EQ(m.calls[3].Arg(0).number, 64);
    ASSERT_TRUE(m.calls[3].result);
    EXPECT_NE(*m.calls[3].result, 0) << "the block's address";
    EXPECT_EQ(m.calls[4].call, "HeapFree");
    EXPECT_EQ(m.calls[5].call, "ExitProcess");
    EXPECT_FALSE(m.calls[5].result);
    // Six records less HeapAlloc and HeapFree leave four printed lines. Tests that look for memory
    // calls must use calls and not the log.
    EXPECT_EQ(m.Log().size(), 4u) << "the memory calls are not printed";
}

TEST_F(SimWindowsTest, RunsEndWithTheProcessEnd) {
    struct Case {
        const char* what;
        std::function<void()> body;
        RunResult expected;
    } cases[] = {
        {"ExitProcess", [] { Os().ExitProcess(0); }, {true, false, 0, false}},
        {"TerminateProcess",
         [] { Os().TerminateProcess(Os().GetCurrentProcess(), StatusNoMemory); },
         {true, true, StatusNoMemory, false}},
        {"a body that returns", [] { Os().GetACP(); }, {false, false, 0, true}},
    };
    // The rows share one machine, and its counters run on from one to the next. GetACP is called
    // by the last body alone, so its count of 1 holds for the whole loop.
    for (const Case& c : cases) {
        RunResult r = RunSimulated(m, c.body);
        EXPECT_EQ(r.exited, c.expected.exited) << c.what;
        EXPECT_EQ(r.abnormal, c.expected.abnormal) << c.what;
        EXPECT_EQ(r.exitCode, c.expected.exitCode) << c.what;
        EXPECT_EQ(r.returned, c.expected.returned) << c.what;
    }
    EXPECT_EQ(m.Count("GetACP"), 1u) << "the body ran on this machine";
}

TEST_F(SimWindowsTest, TheSeamAnswersFromTheInstalledMachineOnly) {
    // Two machines with different pages show which one answered. Each keeps its own counters, so
    // the counts of 1 at the end prove that no call went to the wrong machine or to both.
    SimWindows other;
    other.codePage = 932;
    other.SetVersion(6, 1);
    Install(&other);
    EXPECT_EQ(Os().GetACP(), 932u);
    Install(&m);
    EXPECT_EQ(Os().GetACP(), 65001u) << "Windows 10 honours the manifest's UTF-8";
    EXPECT_EQ(other.Count("GetACP"), 1u);
    EXPECT_EQ(m.Count("GetACP"), 1u);
    // With no machine installed a call through Os() ends the program with a message. EXPECT_DEATH
    // runs it in a child process, so this one goes on, and no pointer to other remains once it is
    // destroyed.
    Install(nullptr);
    EXPECT_DEATH(Os().GetACP(), "no machine installed");
}

}  // namespace
}  // namespace stub::sim
