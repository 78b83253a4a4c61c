#!/usr/bin/env bash
# Builds what the benchmarks need under build/bench and runs them:
# bench_crc (the CRC-32 by slicing against the byte-wise loop, on the host
# and, with Stub32.exe's own CRC object, under Wine), bench_extract
# (verification and extraction of a 64 MiB installer),
# bench_launch (from the package's start to the installer's start and to
# the stub's end) and bench_stubsim (stubsim's one run and matrix on
# packages of 3, 64 and 512 MiB, and the same of the 64-bit stubsim.exe
# under Wine against them). They print figures and never fail on one.
#
# Built here, apart from the development builds:
#   build/bench/host         host build, Release, without the sanitizers
#   build/bench/win32-small  Stub32.exe and the probe, as the win32 preset
#   build/bench/crc          bench_crc.exe: bench/crc with Stub32.exe's CRC object
#   build/bench/floor        the floor program (bench/floor/floor.c) against
#                            liblzma at -O2 (build/bench/liblzma-win32-o2)
#   build/bench/win64        stubsim.exe, as the win64 preset builds it
#   build/bench/wineprefix   a 32-bit Wine prefix, made once
#   build/bench/wineprefix64 a 64-bit one, made once, for stubsim.exe and --scale
#   build/bench/data         the installer, its package and the 7-Zip archive,
#                            packed once (a minute or two) and then reused
#   build/bench/stubsim      bench_stubsim's packages, packed once (some minutes)
# Options are passed on to every benchmark (--repeats N, --wine-repeats N,
# --verbose); bench_launch also takes --variant LABEL=EXE, another build of
# the stub to run in the same rounds.
#
# --scale runs bench_scale instead: the largest installers that start under
# Wine, in a 32-bit and a 64-bit prefix (build/bench/wineprefix64, made
# once), compressible and incompressible, with their peak memory. It packs
# and runs installers of up to 1.9 GiB, one at a time, under
# build/bench/scale, and removes them as it goes (about 15 minutes).
set -euo pipefail

scale=0
args=()
for a in "$@"; do
    if [[ "$a" == --scale ]]; then scale=1; else args+=("$a"); fi
done
set -- ${args[@]+"${args[@]}"}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench="$root/build/bench"
mkdir -p "$bench"
jobs=$(nproc)

log() { printf 'bench: %s\n' "$*"; }
. "$root/scripts/common.sh"

# --- host build without sanitizers ------------------------------------------
log "building the host benchmarks (Release, no sanitizers) in build/bench/host"
if [[ ! -f "$bench/host/CMakeCache.txt" ]]; then
    quiet cmake -S "$root" -B "$bench/host" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DSTUB_SANITIZE=OFF
fi
if ((scale)); then
    quiet cmake --build "$bench/host" -j"$jobs" --target bench_scale
else
    quiet cmake --build "$bench/host" -j"$jobs" --target bench_crc bench_extract bench_launch bench_stubsim stubsim
fi

# --- Stub32.exe, as the product is built --------------------------------------
stub_args=()
log "building Stub32.exe and the probe in build/bench/win32-small"
if { [[ -f "$bench/win32-small/CMakeCache.txt" ]] ||
     quiet cmake --preset win32 -S "$root" -B "$bench/win32-small"; } &&
   quiet cmake --build "$bench/win32-small" -j"$jobs"; then
    stub_args+=(--stub "$bench/win32-small/Stub32.exe")
    # What the progress window costs a run that shows none.
    [[ -f "$bench/win32-small/Stub32-no-window.exe" ]] &&
        stub_args+=(--variant "no window=$bench/win32-small/Stub32-no-window.exe")
    [[ -f "$bench/win32-small/probe.exe" ]] && stub_args+=(--probe "$bench/win32-small/probe.exe")
else
    log "the win32 build failed: no figures for Stub32.exe"
    stub_args+=(--stub "$bench/none/Stub32.exe")
fi

# --- stubsim.exe, as the Windows archive ships it ------------------------------------
if ((!scale)); then
    log "building stubsim.exe in build/bench/win64"
    if { [[ -f "$bench/win64/CMakeCache.txt" ]] ||
         quiet cmake --preset win64 -S "$root" -B "$bench/win64"; } &&
       quiet cmake --build "$bench/win64" -j"$jobs" --target stubsim; then
        stub_args+=(--windows-stubsim "$bench/win64/stubsim.exe")
    else
        log "the win64 build failed: no figures for stubsim.exe"
        stub_args+=(--windows-stubsim "$bench/none/stubsim.exe")
    fi
fi

# --- bench_crc for Wine: the CRC object that went into that Stub32.exe ------------
crc_exe="$bench/crc/bench_crc.exe"
crc_obj=$(find "$bench/win32-small/src/Stub32/CMakeFiles/Stub32.dir" -name CRC32.cpp.obj 2>/dev/null | head -1)
if ((!scale)) && [[ -n "$crc_obj" ]]; then
    mkdir -p "$bench/crc"
    quiet i686-w64-mingw32-g++ -O2 -std=c++20 -Wall -Wextra -s -static -I"$root/src" \
        "$root/bench/crc/BenchCrc.cpp" "$crc_obj" -o "$crc_exe" ||
        { log "bench_crc.exe did not build: no CRC figures under Wine"; crc_exe=""; }
else
    crc_exe=""
fi

# --- bench_scale: both prefixes, nothing else ----------------------------------
if ((scale)); then
    if ! command -v wine >/dev/null; then
        log "no wine: no figures"
        exit 0
    fi
    for kind in win32 win64; do
        prefix="$bench/wineprefix"
        [[ $kind == win64 ]] && prefix="$bench/wineprefix64"
        if [[ ! -f "$prefix/system.reg" ]]; then
            log "making a $kind Wine prefix in ${prefix#"$root"/} (once, ~15 s)"
            rm -rf "$prefix"
            env -u DISPLAY WINEPREFIX="$prefix" WINEARCH=$kind WINEDEBUG=-all \
                WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
            WINEPREFIX="$prefix" wineserver -w || true
        fi
        WINEPREFIX="$prefix" wineserver -p60 || true
    done
    trap 'WINEPREFIX="$bench/wineprefix" wineserver -k 2>/dev/null || true
          WINEPREFIX="$bench/wineprefix64" wineserver -k 2>/dev/null || true' EXIT
    "$bench/host/bench/bench_scale" --work "$bench" "${stub_args[@]}" \
        --wine-prefix "$bench/wineprefix" --wine-prefix64 "$bench/wineprefix64" "$@"
    exit 0
fi

# --- the floor: a plain -O2 program against liblzma at -O2 --------------------
# The same source and configuration as scripts/setup.sh's liblzma, read from
# it, with -O2 instead of its CFLAGS; never linked into the product.
xz_src="$root/build/deps/xz-src"
o2_prefix="$bench/liblzma-win32-o2"
setup_flags=$(sed -n 's/^lzma_flags="\(.*\)"$/\1/p' "$root/scripts/setup.sh")
o2_cflags="-O2 -fno-asynchronous-unwind-tables"
o2_stamp="$(dpkg-query -W -f='${Version}' liblzma-dev 2>/dev/null || true):$setup_flags:$o2_cflags"
floor_exe="$bench/floor/floor.exe"
stub_args+=(--floor "$floor_exe")
if [[ -x "$xz_src/configure" && -n "$setup_flags" ]]; then
    if [[ ! -f "$o2_prefix/.built" || "$(cat "$o2_prefix/.built")" != "$o2_stamp" ]]; then
        log "cross-building liblzma at -O2 for the floor into build/bench/liblzma-win32-o2"
        rm -rf "$bench/xz-build-o2" "$o2_prefix"
        mkdir -p "$bench/xz-build-o2"
        # shellcheck disable=SC2086
        if (cd "$bench/xz-build-o2" &&
            quiet "$xz_src/configure" --host=i686-w64-mingw32 --prefix="$o2_prefix" \
                --enable-static --disable-shared $setup_flags \
                --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
                --disable-lzma-links --disable-scripts --disable-doc --disable-nls \
                CFLAGS="$o2_cflags" &&
            quiet make -j"$jobs" && quiet make install); then
            printf '%s' "$o2_stamp" > "$o2_prefix/.built"
        fi
    fi
    if [[ -f "$o2_prefix/.built" ]]; then
        log "building the floor program in build/bench/floor"
        mkdir -p "$bench/floor"
        quiet i686-w64-mingw32-gcc -O2 -Wall -Wextra -s -DLZMA_API_STATIC \
            -I"$o2_prefix/include" "$root/bench/floor/floor.c" "$o2_prefix/lib/liblzma.a" \
            -o "$floor_exe" || log "the floor did not build: no ratios to it"
    fi
else
    log "no xz source in build/deps/xz-src (run scripts/setup.sh): no floor"
fi

# --- Wine: a 32-bit prefix of our own (a 64-bit one for stubsim.exe), and
# servers that stay up ------------------------------------------------------------
prefix="$bench/wineprefix"
prefix64="$bench/wineprefix64"
stub_args+=(--wine-prefix "$prefix" --wine-prefix64 "$prefix64")
if command -v wine >/dev/null; then
    for kind in win32 win64; do
        dir="$prefix"
        [[ $kind == win64 ]] && dir="$prefix64"
        if [[ ! -f "$dir/system.reg" ]]; then
            log "making a $kind Wine prefix in ${dir#"$root"/} (once, ~15 s)"
            rm -rf "$dir"
            env -u DISPLAY WINEPREFIX="$dir" WINEARCH=$kind WINEDEBUG=-all \
                WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
            WINEPREFIX="$dir" wineserver -w || true
        fi
        # A persistent server makes each run a fraction of a second shorter and
        # steadier; it ends a minute after the last run, or here.
        WINEPREFIX="$dir" wineserver -p60 || true
    done
    trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
          WINEPREFIX="$prefix64" wineserver -k 2>/dev/null || true' EXIT
else
    log "no wine: no figures for Stub32.exe"
fi

# --- the benchmarks ----------------------------------------------------------------
"$bench/host/bench/bench_crc" "$@"
# Into a file first: Wine's helper processes inherit the standard handles
# and can outlive the run, and a pipe of this script's would wait for them.
if [[ -n "$crc_exe" ]] && command -v wine >/dev/null; then
    env -u DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all wine "$crc_exe" \
        --label "Stub32.exe's CRC object, under Wine" "$@" >"$bench/crc/wine.txt" 2>&1 || true
    cat "$bench/crc/wine.txt"
fi
"$bench/host/bench/bench_extract" --work "$bench" "${stub_args[@]}" "$@"
"$bench/host/bench/bench_launch" --work "$bench" "${stub_args[@]}" "$@"
"$bench/host/bench/bench_stubsim" --work "$bench" "${stub_args[@]}" "$@"
