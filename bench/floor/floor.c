/* The floor of a launch under Wine: the least work that any stub must do to
 * reach and see through an installer's run, in a 32-bit program built the
 * plain way (mingw's start-up, -O2) against liblzma built at -O2. It reads a
 * raw LZMA1 file whole, tests its CRC-32 (slicing by 8, as the stub does,
 * its tables built in memory), decodes it whole into memory with the stub's
 * decoder settings (known size, end marker allowed), writes the result with
 * one write as the copy, starts the copy and waits for its end. No package
 * records, no second read, no temporary name, no hold or compare of the
 * copy, no deletion: those are the stub's own costs above it. A benchmark
 * program, never part of the product.
 *
 * Usage: floor IN.lzma OUT.exe LC LP PB DICTIONARY UNPACKED_SIZE CRC32
 * (CRC32 in hex, that of IN.lzma). The started copy inherits the
 * environment (the probe installer's PROBE_OUT). Exit code 0 when the copy
 * was started and has ended, 1 otherwise. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <lzma.h>

/* Row k: the CRC register after byte i and k zero bytes. Zeroed statics of
 * a plain program are not stored in its file. */
static DWORD g_crcTables[8][256];

static void BuildCrcTables(void)
{
    DWORD i, k, c;
    for (i = 0; i < 256; i++) {
        c = i;
        for (k = 0; k < 64; k++) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
            if (k % 8 == 7) g_crcTables[k / 8][i] = c;
        }
    }
}

static DWORD Word(const BYTE *p)
{
    return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24;
}

static DWORD Crc32(const BYTE *p, DWORD n)
{
    DWORD (*t)[256] = g_crcTables, crc = 0xFFFFFFFFu;
    BuildCrcTables();
    for (; n >= 8; n -= 8, p += 8) {
        DWORD lo = Word(p) ^ crc, hi = Word(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^
              t[4][lo >> 24] ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^
              t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

static int Fail(void)
{
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 9) return Fail();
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
    if (Crc32(input, packed) != strtoul(argv[8], NULL, 16)) return Fail();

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

    /* The copy is started as the stub starts it: its path as the command
     * line, in quotes, with the floor's own folder and environment. */
    static char commandLine[MAX_PATH + 3];
    size_t length = strlen(argv[2]);
    if (length > MAX_PATH) return Fail();
    commandLine[0] = '"';
    memcpy(commandLine + 1, argv[2], length);
    commandLine[length + 1] = '"';
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &process))
        return Fail();
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) return Fail();
    CloseHandle(process.hProcess);
    return 0;
}
