/* The floor of a launch under Wine: the least that any stub must do to
 * reach an installer's start, in a 32-bit program built the plain way
 * (mingw's start-up, -O2) against liblzma built at -O2. It reads a raw LZMA1
 * file whole, decodes it whole into memory with the stub's decoder settings
 * (known size, end marker allowed) and writes the result with one write.
 * No CRC test, no package records, no start of anything: those are the
 * stub's own costs above it. A benchmark program, never part of the product.
 *
 * Usage: floor IN.lzma OUT LC LP PB DICTIONARY UNPACKED_SIZE
 * Exit code 0 when OUT holds UNPACKED_SIZE decoded bytes, 1 otherwise. */
#include <stdlib.h>
#include <windows.h>

#include <lzma.h>

static int Fail(void)
{
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 8) return Fail();
    DWORD unpacked = strtoul(argv[7], NULL, 10);

    HANDLE in = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
    if (in == INVALID_HANDLE_VALUE) return Fail();
    DWORD packed = GetFileSize(in, NULL), got = 0;
    BYTE *input = HeapAlloc(GetProcessHeap(), 0, packed ? packed : 1);
    BYTE *output = HeapAlloc(GetProcessHeap(), 0, unpacked ? unpacked : 1);
    if (!input || !output || !ReadFile(in, input, packed, &got, NULL) || got != packed)
        return Fail();
    CloseHandle(in);

    lzma_options_lzma options = {0};
    options.lc = strtoul(argv[3], NULL, 10);
    options.lp = strtoul(argv[4], NULL, 10);
    options.pb = strtoul(argv[5], NULL, 10);
    options.dict_size = strtoul(argv[6], NULL, 10);
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = unpacked;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, NULL}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return Fail();
    stream.next_in = input;
    stream.avail_in = packed;
    stream.next_out = output;
    stream.avail_out = unpacked;
    lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    if ((ret != LZMA_OK && ret != LZMA_STREAM_END) || stream.total_out != unpacked) return Fail();
    lzma_end(&stream);

    HANDLE out = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    if (out == INVALID_HANDLE_VALUE || !WriteFile(out, output, unpacked, &written, NULL) ||
        written != unpacked)
        return Fail();
    CloseHandle(out);
    return 0;
}
