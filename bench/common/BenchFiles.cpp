// Whole files and folders, through std::filesystem.
#include "BenchFiles.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bench {

namespace fs = std::filesystem;

Bytes ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const Bytes& bytes, bool executable) {
    std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + temp);
    }
    if (executable) chmod(temp.c_str(), 0755);
    fs::rename(temp, path);
}

bool FileExists(const std::string& path) { return !path.empty() && fs::exists(path); }
void MakeDirectories(const std::string& path) { fs::create_directories(path); }
void RemoveTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}
std::string Absolute(const std::string& path) { return fs::absolute(path).lexically_normal(); }
u64 FileSize(const std::string& path) { return fs::file_size(path); }

}  // namespace bench
