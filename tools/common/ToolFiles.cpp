#include "ToolFiles.h"

#include <cerrno>
#include <cstring>
#include <random>

#include "ToolPlatform.h"

namespace toolcommon {

namespace fs = std::filesystem;

fs::path PathFromUtf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string Utf8FromPath(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

namespace {

FileFailure Failure(const char* action, int error) { return {action, std::strerror(error)}; }

// A new file of a name of our own beside the target: a rename across folders
// could cross file systems, and then it would be a copy, not one step.
std::FILE* CreateBeside(const fs::path& target, fs::path& temp) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temp = target;
        temp += ".tmp-" + std::to_string(pick() % 1000000000u);
        file = CreateNewFile(temp);
        if (!file && errno != EEXIST) break;
    }
    return file;
}

}  // namespace

std::optional<FileFailure> CheckOutputFile(const std::string& path) {
    if (path.empty()) return Failure("cannot create", ENOENT);
    fs::path target = PathFromUtf8(path), temp;
    std::error_code ec;
    // The rename at the end would fail on a folder, with a reason of each
    // system's own; said alike here.
    if (fs::is_directory(target, ec)) return Failure("cannot create", EISDIR);
    std::FILE* file = CreateBeside(target, temp);
    if (!file) return FileFailure{"cannot create a file beside", std::strerror(errno)};
    std::fclose(file);
    fs::remove(temp, ec);
    return std::nullopt;
}

std::optional<FileFailure> ReadWholeFile(const std::string& path, Bytes& out) {
    fs::path p = PathFromUtf8(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) return Failure("cannot open", EISDIR);
    std::FILE* file = OpenForReading(p);
    if (!file) return Failure("cannot open", errno);
    // In one read where the size is known, so that a package of a gigabyte
    // is held once, not grown into; a file that grows meanwhile, or one of
    // no known size, is read on to its end.
    std::uintmax_t expected = fs::file_size(p, ec);
    out.assign(ec ? 0 : std::size_t(expected), 0);
    out.resize(std::fread(out.data(), 1, out.size(), file));
    std::uint8_t buffer[65536];
    std::size_t got;
    while (!std::ferror(file) && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.insert(out.end(), buffer, buffer + got);
    int failed = std::ferror(file);
    int error = errno;
    std::fclose(file);
    if (failed) return Failure("cannot read", error);
    return std::nullopt;
}

std::optional<FileFailure> WriteFileAtomically(const std::string& path, const Bytes& bytes,
                                               std::optional<unsigned> mode) {
    // A file written whole is an output file of one piece.
    OutputFile out;
    if (auto failure = out.Create(path)) return failure;
    if (auto failure = out.Append(bytes.data(), bytes.size())) return failure;
    return out.Commit(mode);
}

// ---- OutputFile -------------------------------------------------------------

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) {
        std::error_code ignored;
        fs::remove(temp_, ignored);
        temp_.clear();
    }
}

std::optional<FileFailure> OutputFile::Create(const std::string& path) {
    Discard();
    // Refused before a temporary file is made: a rename to nothing fails
    // with a different reason on each system.
    if (path.empty()) return Failure("cannot create", ENOENT);
    target_ = PathFromUtf8(path);
    file_ = CreateBeside(target_, temp_);
    if (!file_) {
        temp_.clear();
        return FileFailure{"cannot create a file beside", std::strerror(errno)};
    }
    size_ = position_ = 0;
    reading_ = false;
    return std::nullopt;
}

std::optional<FileFailure> OutputFile::MoveTo(std::uint64_t offset) {
    // C streams need a seek between a read and a write on the same file.
    if (offset == position_ && !reading_) return std::nullopt;
    if (!SeekTo(file_, offset)) return Failure("cannot write", errno);
    position_ = offset;
    return std::nullopt;
}

std::optional<FileFailure> OutputFile::Append(const void* data, std::size_t length) {
    return WriteAt(size_, data, length);
}

std::optional<FileFailure> OutputFile::WriteAt(std::uint64_t offset, const void* data, std::size_t length) {
    if (!file_) return Failure("cannot write", EBADF);
    if (length == 0) return std::nullopt;
    if (auto failure = MoveTo(offset)) return failure;
    reading_ = false;
    if (std::fwrite(data, 1, length, file_) != length) return Failure("cannot write", errno);
    position_ = offset + length;
    if (position_ > size_) size_ = position_;
    return std::nullopt;
}

std::optional<FileFailure> OutputFile::ReadAt(std::uint64_t offset, void* data, std::size_t length) {
    if (!file_ || offset > size_ || length > size_ - offset) return Failure("cannot read back", EINVAL);
    if (length == 0) return std::nullopt;
    if (offset != position_ || !reading_) {
        if (!SeekTo(file_, offset)) return Failure("cannot read back", errno);
        position_ = offset;
    }
    reading_ = true;
    if (std::fread(data, 1, length, file_) != length) return Failure("cannot read back", std::ferror(file_) ? errno : EIO);
    position_ = offset + length;
    return std::nullopt;
}

std::optional<FileFailure> OutputFile::CutTo(std::uint64_t size) {
    if (!file_) return Failure("cannot write", EBADF);
    if (!toolcommon::CutTo(file_, size)) return Failure("cannot write", errno);
    size_ = size;
    // Where the stream stands after the cut is the C library's business.
    if (!SeekTo(file_, size)) return Failure("cannot write", errno);
    position_ = size;
    reading_ = false;
    return std::nullopt;
}

std::optional<FileFailure> OutputFile::Commit(std::optional<unsigned> mode) {
    if (!file_) return Failure("cannot write", EBADF);
    auto fail = [&](const char* action, int error) {
        Discard();
        return Failure(action, error);
    };
    if (mode && !SetMode(file_, *mode)) return fail("cannot set the mode of", errno);
    if (!FlushToDisk(file_)) return fail("cannot write", errno);
    int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) return fail("cannot write", errno);
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) {
        // The C library's words for the same failure, as for every other one.
        int error = ec.category() == std::generic_category() ? ec.value() : EACCES;
        return fail("cannot create", error);
    }
    temp_.clear();
    return std::nullopt;
}

}  // namespace toolcommon
