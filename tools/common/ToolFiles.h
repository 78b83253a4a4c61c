// Files and paths for the host tools, the same on Linux and on Windows: every
// path the tools take or print is UTF-8, whatever the system's own code page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toolcommon {

using Bytes = std::vector<std::uint8_t>;

std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8FromPath(const std::filesystem::path& path);

// Why a file could not be read or written: what failed ("cannot open",
// "cannot read", ...) and the C library's reason. The reasons are worded
// alike by glibc and by Windows' C run-time for the failures met here.
struct FileFailure {
    std::string action;
    std::string reason;
};

// The whole file. A folder is refused before it is opened: Linux opens one
// and fails the read, Windows fails the open, and both tools must say the same.
std::optional<FileFailure> ReadWholeFile(const std::string& path, Bytes& out);

// Whether a file can be written at path, asked before a tool starts work
// that takes long: the folder exists, the path is no folder, and a file can
// be made beside it (one is made and removed again). The failure is worded
// as WriteFileAtomically's would be.
std::optional<FileFailure> CheckOutputFile(const std::string& path);

// Writes through a new temporary file in the same folder, flushed to the
// disk, and a rename over the target, so that a failure leaves either the old
// file or none, never a part. `mode` is the permission bits (less the
// umask) where the system has them.
std::optional<FileFailure> WriteFileAtomically(const std::string& path, const Bytes& bytes,
                                               std::optional<unsigned> mode = std::nullopt);

// A file written in steps under a temporary name beside its target, and
// renamed over it by Commit, as WriteFileAtomically does at once: until then
// the target is as it was, and the temporary file goes with the object. For
// output too large to hold in memory; the bytes written can be read back,
// written over and cut.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::optional<FileFailure> Create(const std::string& path);
    std::optional<FileFailure> Append(const void* data, std::size_t length);
    std::optional<FileFailure> WriteAt(std::uint64_t offset, const void* data, std::size_t length);
    // Bytes written before; reading beyond the end is a failure.
    std::optional<FileFailure> ReadAt(std::uint64_t offset, void* data, std::size_t length);
    std::optional<FileFailure> CutTo(std::uint64_t size);
    std::uint64_t Size() const { return size_; }
    // Flushed to the disk, `mode` set as WriteFileAtomically sets it, renamed.
    std::optional<FileFailure> Commit(std::optional<unsigned> mode = std::nullopt);

private:
    std::optional<FileFailure> MoveTo(std::uint64_t offset);
    void Discard();

    std::filesystem::path target_, temp_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0, position_ = 0;
    bool reading_ = false;  // the last access read: a write must seek first
};

}  // namespace toolcommon
