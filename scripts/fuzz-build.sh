#!/usr/bin/env bash
# Configures and builds the libFuzzer build in build/fuzz (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and writes the seed
# corpora there. Safe to run again: each step is redone only when needed.
#
# liblzma: when scripts/setup.sh has unpacked Debian's xz-utils source
# (build/deps/xz-src), a copy built with coverage instrumentation and the
# product's decoder configuration is used, so that the fuzzer also sees
# what happens inside the decoder; otherwise the system's library.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/build/fuzz"
mkdir -p "$out"
log() { printf 'fuzz-build: %s\n' "$*"; }
. "$root/scripts/common.sh"

command -v clang++ >/dev/null || { echo "fuzz-build: clang++ is missing (scripts/setup.sh)" >&2; exit 1; }

# --- liblzma with coverage -----------------------------------------------
lzma_root=""
xz_src="$root/build/deps/xz-src"
if [[ -x "$xz_src/configure" ]]; then
    lzma_root="$out/liblzma"
    flags="--disable-encoders --enable-decoders=lzma1 --enable-checks=crc32 --enable-small --disable-threads"
    cflags="-O2 -g -fsanitize=fuzzer-no-link,address"
    stamp="$(cat "$xz_src/debian/changelog" 2>/dev/null | head -n 1):$flags:$cflags"
    if [[ ! -f "$lzma_root/.built" || "$(cat "$lzma_root/.built")" != "$stamp" ]]; then
        log "building liblzma with coverage instrumentation"
        rm -rf "$out/xz-build" "$lzma_root"
        mkdir -p "$out/xz-build"
        (
            cd "$out/xz-build"
            # shellcheck disable=SC2086
            quiet "$xz_src/configure" --prefix="$lzma_root" --enable-static --disable-shared \
                $flags --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
                --disable-lzma-links --disable-scripts --disable-doc --disable-nls \
                CC=clang CFLAGS="$cflags"
            quiet make -j2
            quiet make install
        )
        printf '%s' "$stamp" > "$lzma_root/.built"
    fi
else
    log "no xz-utils source in build/deps: the system liblzma (without coverage) is used"
fi

# --- the clang build ---------------------------------------------------------
# Configured every time, not only for a new folder: a target added to the
# CMake files since the last run is otherwise unknown to the folder's
# makefiles, and naming it below fails.
log "configuring build/fuzz"
quiet env CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTUB_FUZZ=ON -DSTUB_FUZZ_LZMA_ROOT="$lzma_root"
log "building the fuzz targets"
quiet cmake --build "$out" --target fuzz_package fuzz_cmdline fuzz_lzma fuzz_describe fuzz_build stubpack -j2

# --- seed corpora ------------------------------------------------------------
stubpack="$out/tools/stubpack/stubpack"
if [[ ! -f "$out/corpus.stamp" || "$root/tests/fuzz/make_corpus.py" -nt "$out/corpus.stamp" ||
      "$stubpack" -nt "$out/corpus.stamp" || "$root/build/win32/Stub32.exe" -nt "$out/corpus.stamp" ]]; then
    log "writing the seed corpora"
    # The stub as built, when the win32 build has made it, seeds the rebuilding
    # of real resources.
    ASAN_OPTIONS=detect_leaks=0 python3 "$root/tests/fuzz/make_corpus.py" "$stubpack" "$out" \
        "$root/build/win32/Stub32.exe"
    touch "$out/corpus.stamp"
fi
log "ready: $out/tests/fuzz/fuzz_{package,cmdline,lzma,describe,build}"
