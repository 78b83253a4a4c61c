// A simulated Windows machine for the host build: files in memory with
// Windows path rules, the command line and module path, version records,
// registry values, WOW64 and administrator answers, ANSI code pages, the
// temp path, process starts, a record of every call, and failure of any call
// at its Nth use. Tests configure one, install it and run the stub on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/WindowsServices.h"

namespace stub::sim {

// Thrown by ExitProcess and TerminateProcess to end a simulated run; caught
// by RunSimulated. Only the host build has it.
struct SimulatedExit {
    u32 exitCode;
    bool abnormal;  // TerminateProcess (exhausted memory), not ExitProcess
};

// Thrown (after a line on stderr) when the code under test uses the machine
// in a way that would crash or corrupt a real process: a Proc token passed to
// the wrong Call* method, a heap block or SID freed twice or never allocated;
// and when a test names a call that the table of Windows calls lacks.
struct SimulationMisuse : std::logic_error {
    using std::logic_error::logic_error;
};

// The text recorded for the box the shell shows of its own when
// ShellExecuteExA cannot start a program and the caller did not ask for none.
inline constexpr const char* kShellErrorBoxText = "(the shell's own error box)";

struct MessageBoxRecord {
    // In UTF-8, as the box shows them: converted from the process's code page.
    std::string text;  // up to the first NUL, as the box shows it
    std::string caption;
    u32 style;
    u32 windowsShown = 0;  // the stub's windows not yet destroyed as the box came
};

// The texts of a start are in UTF-8, as Windows made them of the ANSI
// arguments: what the started program's GetCommandLineW and folder give.
struct ProcessStart {
    std::string api;  // "CreateProcessA" or "ShellExecuteExA"
    std::string commandLine;       // CreateProcessA
    std::string currentDirectory;  // CreateProcessA ("" for none)
    std::string verb;              // ShellExecuteExA
    std::string file;              // ShellExecuteExA
    std::string parameters;        // ShellExecuteExA
    std::string directory;         // ShellExecuteExA lpDirectory ("" for none)
    u32 fMask = 0, nShow = 0, cbSize = 0;
    Handle processHandle = 0;
    Handle threadHandle = 0;       // CreateProcessA
    std::string imagePath;         // the started file, full path as the disk spells it
    // The started program's bytes, read from the simulated disk at the start
    // (SimFile::data only, not its extraZeros).
    std::vector<u8> image;
    u64 imageSize = 0;  // the started program's size, kept or not
    bool waitedFor = false;
    // What GetExitCodeProcess gives once the program has ended: the
    // machine's installerExitCode at the start.
    u32 exitCode = 0;
    // A started program runs until a wait without time limit returns (or a
    // test clears this); while it runs its file cannot be deleted or written.
    bool running = true;
    // CreateProcessA's remaining arguments, for tests of how it was called.
    bool applicationNameGiven = false;
    bool securityAttributesGiven = false;  // process or thread attributes
    i32 inheritHandles = 0;
    u32 creationFlags = 0;
    bool environmentGiven = false;
    Handle hwnd = 0;  // ShellExecuteExA
    // Whether every field of the STARTUPINFOA but cb, or of the
    // SHELLEXECUTEINFOA but the ones above (and hProcess), was zero.
    bool otherFieldsZero = false;
    // Files the starting process still held open at the start, the started
    // program's own file aside: an installer may open, replace or delete the
    // package.
    u32 openFilesAtStart = 0;
    // The starter held the started file open for reading, sharing reading
    // only: nobody could write, delete or rename it up to the start.
    bool imageHeldAtStart = false;
};

// How a call fails when a fault is injected.
enum class FaultMode {
    Fail,   // the call's own failure result (INVALID_HANDLE_VALUE, 0, a status...)
    Short,  // ReadFile / WriteFile: transfer fewer bytes than asked (half, rounded down)
};

// The error a failed call leaves for GetLastError unless the fault names
// one: ERROR_GEN_FAILURE, which no modelled failure of the machine sets.
constexpr u32 kFaultError = 31;

struct Fault {
    std::string call;  // e.g. "ReadFile"
    u32 use;           // 1 = the first use of that call in the run
    FaultMode mode = FaultMode::Fail;
    u32 error = kFaultError;  // what GetLastError gives after a Fail
};

// One argument of a recorded call, as a value: tests and stubsim find calls
// by name and read their arguments, so the printed form can change freely.
struct CallArg {
    enum class Kind : u8 {
        Null,     // a null pointer or string: null
        Text,     // an 8-bit string as given, its NULs included when a length was given
        Wide,     // a UTF-16 string: L"..."
        Number,   // counts, sizes, code pages, Proc tokens: decimal
        Flags,    // hex: 0x...
        Handle,   // decimal, the current-process pseudo handle as -1
        Pointer,  // a pointer the call writes through or does not read: ptr
        InOut,    // a pointer to a number the call reads: &N
        Ordinal,  // GetProcAddress by ordinal: #N
        Word,     // a predefined key: HKLM
        Record,   // the fields of a structure that the call reads: {name=value, ...}
        Array,    // a few bytes given in place: {0,0,0,0,0,5}
    };
    struct Field;
    Kind kind = Kind::Null;
    i64 number = 0;            // Number, Flags, Handle, InOut, Ordinal
    std::string text;          // Text, Word
    std::u16string wide;       // Wide
    std::vector<Field> fields;  // Record, Array (unnamed)

    bool IsNull() const { return kind == Kind::Null; }
    // The named field of a Record; a Null argument when it has none.
    const CallArg& At(const std::string& name) const;
};
struct CallArg::Field {
    std::string name;
    CallArg value;
};

struct CallRecord {
    std::string call;  // the method's name, as faults and counts name it
    std::vector<CallArg> args;  // in the method's order
    // What the call returned to the logic (pointers as their address); none
    // for the process end, and for calls made on the machine directly
    // rather than through the seam.
    std::optional<i64> result;
    bool memory = false;  // the heap and virtual memory calls
    int thread = 0;       // 0: the stub's main thread; n: the nth thread it made
    u32 stage = 0;        // the stage the run had entered last (EnterStage)
    // The progress window's: every call of its thread, and those of the main
    // thread that bind, make, signal, wait for and close its thread and event.
    bool window = false;

    // Argument i; a Null argument past the end.
    const CallArg& Arg(size_t i) const;
};

// "Name(arg, arg, ...)": the printed form of a record.
std::string FormatCall(const CallRecord& call);

// Every file and folder gets an index of its own, as a volume's file index:
// a file put in the place of another is another file.
inline u64 NextFileIndex() {
    static std::atomic<u64> next{1};
    return next++;
}

struct SimFile {
    std::vector<u8> data;
    u64 fileIndex = NextFileIndex();
    // A symbolic link to this path (UTF-8); an open without
    // FILE_FLAG_OPEN_REPARSE_POINT goes through to it.
    std::string linkTarget;
    // Bytes the file holds in place of data, shared with whoever gave them
    // (stubsim's package, read by many runs); a write makes them its own.
    std::shared_ptr<const std::vector<u8>> shared;
    u64 extraZeros = 0;   // a large file: this many zero bytes follow the bytes
    bool directory = false;
    // A folder's DACL as SetSecurityInfo or CreateDirectoryA set it (the ACL's
    // bytes); empty: the one it inherited, which lets its user add files.
    std::vector<u8> dacl;
    bool daclProtected = false;
    bool readOnly = false;  // CreateFileA for writing fails
    bool executable = true; // a start of this file succeeds (if starts succeed at all)

    const std::vector<u8>& Bytes() const { return shared ? *shared : data; }
    void Own() {
        if (shared) data = *shared;
        shared.reset();
    }
    u64 Size() const { return Bytes().size() + extraZeros; }
};

class SimWindows {
public:
    SimWindows();
    ~SimWindows();

    // ---- The machine ------------------------------------------------------
    // Names and texts are held as Windows holds them, in UTF-16, and are
    // written here in UTF-8. Every ...A call converts them through the
    // process's ANSI code page (ProcessCodePage): a character that the page
    // lacks comes out as '?', and a name holding '?' names no file.
    std::string commandLine = "setup.exe";
    // The splitter's tests: commandLine is what GetCommandLineA gives, byte
    // for byte, even bytes that no Unicode command line converts to.
    bool commandLineAsBytes = false;
    std::string modulePath = "C:\\Downloads\\setup.exe";
    // GetModuleFileNameA of a path that does not fit: since Windows Vista the
    // cut name ends in a NUL in the last place; Windows XP (and Wine) fill the
    // buffer with no NUL. Both return the buffer size.
    bool moduleNameCutWithoutNul = false;
    std::string currentDirectory = "C:\\Downloads\\";
    std::string tempPath = "C:\\Temp\\";  // what GetTempPathA writes ("" writes nothing)
    // GetTempPath2A, which kernel32 exports on Windows 11 and on Windows 10
    // with the 2025 updates: the same answer as GetTempPathA, but SYSTEM's
    // own folder for SYSTEM.
    bool hasGetTempPath2A = false;
    std::string systemTempPath = "C:\\Windows\\SystemTemp\\";
    // Whom the stub runs as. SetAccount also sets what the account implies:
    // the administrator answer, and for SYSTEM the Windows folder's Temp as
    // GetTempPathA's answer, with both temporary folders on the disk.
    enum class Account { User, Administrator, System };
    Account account = Account::Administrator;
    void SetAccount(Account kind);
    std::string systemDirectory = "C:\\Windows\\system32";
    // The machine's own ANSI code page: 1252, or 932 (double-byte lead bytes
    // for CharNextA).
    u32 codePage = 1252;
    // The stub's manifest asks for UTF-8 as its ANSI code page; Windows 10
    // from build 18362 (version 1903) on honours it, older Windows ignore it.
    bool manifestAsksForUtf8 = true;
    // The code page of GetACP, CharNextA and every ...A call: 65001 or codePage.
    u32 ProcessCodePage() const;
    // Not every part of Windows follows the process's own code page: with
    // this set, CharNextA steps by the machine's codePage even where the
    // process speaks UTF-8, and swallows the byte after a UTF-8 byte that is
    // a lead byte of page 932.
    bool charNextUsesMachineCodePage = false;
    // What GetLastError gives: set by a call that fails, as Windows sets it
    // (ERROR_FILE_NOT_FOUND 2, ERROR_ACCESS_DENIED 5, ERROR_SHARING_VIOLATION
    // 32, ERROR_FILE_EXISTS 80, ERROR_INVALID_NAME 123, ERROR_CANCELLED 1223,
    // ...), or by an injected fault (Fault::error); left alone by a call that
    // succeeds.
    u32 lastError = 0;

    bool versionQuerySucceeds = true;
    OsVersionInfoExA version{};  // preset to Windows 10.0, build 19045, platform 2
    void SetVersion(u32 major, u32 minor, u32 platformId = VerPlatformWin32Nt,
                    u16 servicePack = 0);

    bool hasIsWow64Process = true;
    bool isWow64 = false;
    bool isWow64CallSucceeds = true;
    bool hasCheckTokenMembership = true;
    bool isAdministrator = true;
    bool hasSetDefaultDllDirectories = true;
    bool mprAvailable = true;
    // shell32.dll can be loaded (the stub binds ShellExecuteExA from it at
    // run time; false is a Windows without it, such as Server Core).
    bool shell32Available = true;
    bool userAcceptsElevation = true;  // "runas": false is the user declining the prompt
    // Drive letter (upper case) -> UNC prefix, for WNetGetUniversalNameA.
    std::map<char, std::string> mappedDrives;

    // Every start fails as a software restriction policy makes it fail
    // (ERROR_ACCESS_DISABLED_BY_POLICY) when false.
    bool processStartsSucceed = true;
    // The exit code every started program ends with.
    u32 installerExitCode = 0;

    // Where the stub runs: its process's window station is one a person
    // sees (WSF_VISIBLE), and its session. A service's station, and session
    // 0 from Vista on, have nobody to close a box. Windows 95, 98 and ME
    // have neither call (user32's and kernel32's exports).
    bool hasWindowStationCalls = true;
    bool windowStationVisible = true;
    bool hasProcessIdToSessionId = true;
    u32 sessionId = 1;
    // Both at once: a deployment tool's run as SYSTEM in session 0.
    void SetNoVisibleDesktop();
    // Every start looks at the program's machine type; with this set, it also
    // fails, as Windows' loader does, for a file without the "MZ" and "PE"
    // signatures or cut inside its sections. Off by default: tests start
    // installers that are headers with made-up bytes after them.
    bool startsNeedPrograms = false;
    // A start keeps a copy of the started program's bytes (ProcessStart::
    // image); off, it keeps their size only: a run that is read for its
    // outcome alone is spared the copy of a large installer.
    bool keepStartedImages = true;

    // Registry: "HKLM\\Software\\...\\CurrentVersion" -> value name -> bytes.
    struct RegValue {
        u32 type;
        std::vector<u8> data;
    };
    // Keys compare without regard to case; a key exists when listed or when a
    // listed key lies below it. A new machine has none: the CurrentVersion key
    // appears with SetReleaseId and stays after RemoveReleaseId.
    std::map<std::string, std::map<std::string, RegValue>> registry;  // keys in upper case
    void SetReleaseId(const std::string& text);  // REG_SZ with its NUL; creates the key
    void RemoveReleaseId();                      // the value only

    // Files, by full path in UTF-8; names compare without regard to case,
    // character by character (É and é are one name); '/' counts as '\', relative paths start at currentDirectory, "." and ".."
    // are resolved. Folders are entries of their own: AddFile and AddDirectory
    // create the missing folders above the path (and the drive's root), and a
    // file can be created only in an existing folder. Deleting a file leaves
    // its folder. A new machine has C:\, C:\Downloads, C:\Temp and
    // C:\Windows\system32, but no files.
    void AddFile(const std::string& path, std::vector<u8> data);
    // A file of bytes that stay the caller's, to be read without a copy.
    void AddSharedFile(const std::string& path, std::shared_ptr<const std::vector<u8>> bytes);
    void AddDirectory(const std::string& path);
    void AddLink(const std::string& path, const std::string& target);  // a symbolic link
    bool Remove(const std::string& path);  // a file, or a folder with all below it
    SimFile* FindFile(const std::string& path);  // file or folder; null when absent
    bool Exists(const std::string& path);
    std::vector<std::string> ListFiles() const;  // paths of all files (not folders)

    // Heap and VirtualAlloc: requests above this size fail (0: no limit);
    // FailAt("HeapAlloc", n) fails the Nth allocation. New heap bytes are
    // filled with 0xCD, as the Windows heap does not zero them either.
    u32 heapLimit = 0;

    // The address space of the stub's process (0: not modelled, no limit but
    // heapLimit). AddressSpaceOf gives what Windows gives a 32-bit program
    // that is large-address aware: 2 GiB on 32-bit Windows, 4 GiB under
    // WOW64. The exe, the system DLLs, the stack and the process heap take
    // their share of it (SystemAddressSpace); every reservation, on its
    // 64 KiB grain, and every heap block takes its length from the rest, and
    // a request that does not fit fails, as it does when the space is used
    // up. Only the total is modelled, not where the free pieces lie.
    u64 addressSpace = 0;
    // The system DLLs lie in the middle of a 32-bit process's address space,
    // so no single block of nearly 2 GiB can be had, even under WOW64: what a
    // machine that models the address space takes as its heapLimit.
    static constexpr u32 LargestBlock = 0x7F000000u;
    static u64 AddressSpaceOf(bool wow64);
    static u64 SystemAddressSpace();
    u64 AvailableAddressSpace() const;
    u64 addressSpaceInUse = 0;
    u64 peakAddressSpaceInUse = 0;
    bool outOfAddressSpace = false;  // a request failed for want of address space
    u64 refusedAddressSpace = 0;     // the last such request, in bytes

    // Memory figures (benchmarks read them): bytes of live heap blocks plus
    // committed pages, now and at their highest (lower peakCommittedBytes to
    // committedBytes to watch one stage), and the address-space reservations
    // made, so that a growing block that had to move shows as a second one.
    u64 committedBytes = 0;
    u64 peakCommittedBytes = 0;
    u32 reservationsMade = 0;
    // Blocks that moved: a reservation released while a newer one at least
    // as large as what it held was live, which is how a block that outgrew
    // its reservation looks from outside; and the committed bytes it held,
    // which the move copied.
    u32 blocksMoved = 0;
    u64 bytesMoved = 0;

    // ---- Faults -------------------------------------------------------------
    // A use of 0 fails every use. Calls are named as the methods below, the
    // table of Windows calls' (WindowsCalls.inc); the Call* methods may also
    // be named without "Call" ("IsWow64Process"), here, in After, Count and
    // CalledAnyOf, though not in callCounts. A name the table lacks throws
    // SimulationMisuse at once.
    // Calls that cannot fail on Windows ignore faults: GetCommandLineA,
    // CharNextA, GetCurrentProcess, GetCurrentProcessId, GetLastError, GetACP,
    // ExitProcess, TerminateProcess,
    // HeapFree.
    std::vector<Fault> faults;
    void FailAt(const std::string& call, u32 use, FaultMode mode = FaultMode::Fail,
                u32 error = kFaultError);

    // ---- Other processes -----------------------------------------------------
    // Another process of the same user acts right after the Nth use of a call
    // of the stub's (named as for FailAt), before the stub's next call: a
    // race won at that point. The action works on the machine directly
    // (AddFile, AddDirectory, AddLink, OtherProcessWrite), not through the
    // stub's calls, so nothing it does is counted or logged.
    struct Intrusion {
        std::string call;
        u32 use;
        std::function<void(SimWindows&)> action;
    };
    std::vector<Intrusion> intrusions;
    void After(const std::string& call, u32 use, std::function<void(SimWindows&)> action);
    // Opens the file for writing as another process would (all sharing
    // allowed, so that only the stub's own handles can refuse it) and puts
    // bytes in place of its contents. False when Windows would refuse the
    // open: a handle that does not share writing, a running image, a folder,
    // no such file.
    bool OtherProcessWrite(const std::string& path, const std::vector<u8>& bytes);
    // Renames a file as another process would (MoveFile): false when Windows
    // would refuse, for a handle open to it that does not share deletion, a
    // name that is taken, no such file. A running program's file can be
    // renamed: only writing and deleting it are refused.
    bool OtherProcessRename(const std::string& from, const std::string& to);
    // Creates a file as another, unelevated process of the user would: false
    // when Windows would refuse, for a folder whose DACL (set by the stub)
    // lets nobody but Administrators and SYSTEM add a file, a name taken, no
    // such folder.
    bool OtherProcessCreate(const std::string& path, const std::vector<u8>& bytes);
    // What RtlGenRandom gives: these bytes in turn, from the first again
    // after the last; with none, draws that differ each time.
    std::vector<u8> randomBytes;
    bool hasRtlGenRandom = true;
    // ntdll has NtAreMappedFilesTheSame, which tells whether the package
    // file opened is the file of the running image (the one at modulePath
    // when the run began). Windows 95, 98 and ME have no such call.
    bool hasNtAreMappedFilesTheSame = true;

    // ---- The progress window --------------------------------------------------
    // kernel32 gives CreateThread, and with it the progress window its
    // thread. Off by default: most tests read the main thread's calls alone,
    // and a run that finds no CreateThread goes on without the window, as it
    // must. stubsim and the window's own tests turn it on.
    bool canCreateThreads = false;
    // The run's clock, in milliseconds from its start. The CRC test and the
    // decoder move it by the work they note, at the rates below; a wait moves
    // it to where the wait ends. The stub's other thread runs only while the
    // main thread waits or the clock passes the end of that thread's wait,
    // one thread at a time, so that every run of a package is the same.
    double clockMs = 0;
    // Bytes per millisecond: the CRC test with its read, the decoder's output
    // and the packed bytes it takes, as bench/extract measures them under
    // Wine on the development machine (350 MB/s, 190 MiB/s, 17 MiB/s).
    double crcBytesPerMs = 350e3;
    double unpackedBytesPerMs = 190 * 1048.576;
    double packedBytesPerMs = 17 * 1048.576;
    // The package's RT_RCDATA 1 (the author's caption and line): these bytes
    // when set; else read from the image's resource section, if it has one.
    std::optional<std::vector<u8>> progressResource;
    // What SystemParametersInfoA(SPI_GETWORKAREA) gives.
    RectL workArea = {0, 0, 1920, 1040};
    // A person presses Alt+F4 on the window as soon as it shows (WM_SYSCOMMAND
    // SC_CLOSE in its queue).
    bool closeKeyPressed = false;
    // What the window showed, in the thread's own calls.
    struct WindowPaint {
        double atMs;
        std::string line;  // UTF-8, as DrawText was given it
        u32 barPermille;   // the highlighted share of the bar
    };
    struct ProgressWindowRecord {
        bool made = false;
        double madeAtMs = 0;
        std::optional<double> goneAtMs;  // DestroyWindow, or the window's destruction by a close
        std::string caption;             // UTF-8
        bool wide = false;               // made with the ...W calls
        i32 x = 0, y = 0, width = 0, height = 0;
        u32 style = 0, exStyle = 0;
        std::vector<WindowPaint> paints;
    };
    std::vector<ProgressWindowRecord> windows;
    // Threads the stub made, and those still running (not ended) now.
    u32 threadsMade = 0;
    u32 RunningThreads() const;
    // Ends the stub's threads that still run, as the end of its process
    // does: a run whose body returned leaves none behind.
    void EndStubThreads();

    // ---- What happened -----------------------------------------------------
    // A record of every call, the heap and virtual memory included.
    std::vector<CallRecord> calls;
    u32 stage = 0;  // the stage the run entered last: each record takes it
    bool logCalls = true;  // false keeps calls empty (benchmarks); counts go on
    // The calls but the heap and virtual memory as "Name(arg, arg, ...)",
    // every argument in the method's order: strings in double quotes as they
    // are (no escapes), handles and counts in decimal (INVALID_HANDLE_VALUE and
    // the current-process handle as -1), flags in hex (0x...), pointers as
    // null or ptr, records as {field=value, ...}.
    std::vector<std::string> Log() const;
    // The seam gives each call's result to the record the call made.
    void NoteResult(i64 value);
    std::map<std::string, u32> callCounts;  // heap and virtual memory calls included
    std::vector<MessageBoxRecord> boxes;
    std::vector<ProcessStart> starts;
    // Heap blocks, SIDs and address-space reservations not released.
    u32 liveHeapBlocks() const;
    // File, find, registry, process and thread handles not closed.
    u32 openHandles() const;
    // The same for one kind: "file", "find", "registry", "process", "thread",
    // "mapping"; "view" counts the views of files not unmapped.
    u32 openHandles(const std::string& kind) const;
    // The uses of a call, named as for FailAt.
    bool CalledAnyOf(const std::string& call) const;
    u32 Count(const std::string& call) const;

    // ---- The services ------------------------------------------------------
    // What the seam's functions forward to while this machine is installed.
#define STUB_WINDOWS_CALL(Result, Name, Parameters, Arguments) Result Name Parameters;
#define STUB_WINDOWS_ENDING_CALL(Name, Parameters, Arguments) [[noreturn]] void Name Parameters;
#define STUB_WINDOWS_BOUND_CALL(Result, Name, Parameters, Arguments) \
    Result Call##Name Parameters;
#include "platform/WindowsCalls.inc"
    void NoteWork(u32 crcBytes, u32 packedBytes, u32 unpackedBytes);

private:
    struct Impl;
    Impl* impl_;
    friend struct WindowingScheduler;
};

// Makes the seam's functions answer from machine (nullptr: from none, and a
// call then aborts the test process with a message). RunSimulated installs
// the machine itself; a test that calls the logic directly installs one.
void Install(SimWindows* machine);

// The outcome of one simulated run of the stub.
struct RunResult {
    bool exited = false;        // ExitProcess or TerminateProcess was reached
    bool abnormal = false;      // TerminateProcess: exhausted memory
    u32 exitCode = 0;
    bool returned = false;      // the body returned without ending the process
};

// Installs the machine, resets the process-wide records, runs body (the stub
// entry by default) and catches the simulated process end. The records are
// reset again at the end, while the machine is still installed, so that
// their heap blocks go back to it: liveHeapBlocks() then counts what the
// run lost, and no record outlives the machine it was allocated from (a
// machine frees what is still allocated when it is destroyed).
RunResult RunSimulated(SimWindows& machine, const std::function<void()>& body);

}  // namespace stub::sim
