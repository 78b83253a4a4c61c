// Writes the simulation's code-page tables (SimCodePageTables.h) as C++
// source, from glibc's own answers through SimCodePagesGlibc.cpp: the
// Windows build of the simulation has no glibc to ask, and must convert and
// compare names exactly as the Linux build does.
#include <cstdio>
#include <vector>

#include "sim/SimCodePageTables.h"

using stub::u16;
using stub::u32;

namespace {

// Only the entries that are set: the tables are mostly zeros.
void WriteTable(std::FILE* out, const char* name, const std::vector<u16>& table) {
    std::fprintf(out, "const Entry %s[] = {\n", name);
    int column = 0;
    for (u32 i = 0; i < table.size(); ++i) {
        if (!table[i]) continue;
        std::fprintf(out, "{0x%04X,0x%04X},", i, table[i]);
        if (++column == 6) {
            std::fputc('\n', out);
            column = 0;
        }
    }
    std::fprintf(out, "\n};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: codepage-tables OUTPUT.inc\n");
        return 2;
    }
    std::vector<u16> pairs(65536, 0), bytes(65536, 0), upper(65536, 0);
    if (!stub::sim::codepages::HostFill932(pairs, bytes)) {
        std::fprintf(stderr, "codepage-tables: glibc has no CP932 converter\n");
        return 1;
    }
    for (u32 c = 0x80; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        u16 u = stub::sim::codepages::HostUpperCase(u16(c));
        if (u != c) upper[c] = u;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Written by tools/codepage-tables from glibc; not to be edited.\n\n");
    WriteTable(out, "kPairs932", pairs);
    WriteTable(out, "kBytes932", bytes);
    WriteTable(out, "kUpperCase", upper);
    return std::fclose(out) == 0 ? 0 : 1;
}
