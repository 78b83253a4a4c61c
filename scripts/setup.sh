#!/usr/bin/env bash
# Installs everything the builds and their tests need on a Debian 12
# machine, and cross-builds the static liblzma of the Windows builds: the
# stub's LZMA1-only decoder and the Windows tools' library. Safe to run
# again: each step checks whether it is done.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/build/deps"
mkdir -p "$deps"

log() { printf 'setup: %s\n' "$*"; }
. "$root/scripts/common.sh"

packages=(
    cmake g++ make pkg-config ninja-build
    googletest libgtest-dev liblzma-dev zlib1g-dev libssl-dev xz-utils
    gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
    gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    wine wine32:i386 wine64
    xvfb xdotool x11-apps imagemagick icoutils
    dpkg-dev
    clang libclang-rt-14-dev
    p7zip-full python3
    osslsigncode openssl chromium
)

missing=()
need_i386=0
[[ " $(dpkg --print-foreign-architectures | tr '\n' ' ') " == *" i386 "* ]] || need_i386=1
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((need_i386)); then
    log "adding the i386 architecture"
    dpkg --add-architecture i386
fi
if ((${#missing[@]} || need_i386)); then
    log "installing ${#missing[@]} packages"
    export DEBIAN_FRONTEND=noninteractive
    quiet apt-get update -q
    quiet apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- static liblzma for mingw-w64 -----------------------------------------
# Builds from Debian's own xz-utils source: the stub's, for i686 with the
# LZMA1 decoder alone and tuned for size, and the Windows tools', for x86-64
# with every coder at -O2 (stubpack.exe packs with the LZMA1 encoder, exactly
# as the Linux stubpack does with the system's library of the same source).
# The i686 tools' library is kept for builds of the 32-bit tools.
xz_version=$(dpkg-query -W -f='${Version}' liblzma-dev)

fetch_xz_source() { # once per xz-utils version, for both builds
    local stamp="$deps/xz-src/.fetched"
    [[ -f "$stamp" && "$(cat "$stamp")" == "$xz_version" ]] && return 0
    log "fetching Debian's xz-utils source"
    apt_priv="$deps/apt"
    rm -rf "$apt_priv"
    mkdir -p "$apt_priv/sources.list.d" "$apt_priv/lists/partial" "$apt_priv/src"
    # Source entries are derived from the machine's own binary entries, so the
    # repository never names a mirror and no system setting is touched.
    shopt -s nullglob
    n=0
    for f in /etc/apt/sources.list.d/*.sources; do
        sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$apt_priv/sources.list.d/src$n.sources"
        n=$((n + 1))
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f "$f" ]] || continue
        grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
            > "$apt_priv/sources.list.d/src$n.list" || true
        n=$((n + 1))
    done
    shopt -u nullglob
    aptopts=(-o Dir::Etc::SourceList=/dev/null
             -o "Dir::Etc::SourceParts=$apt_priv/sources.list.d"
             -o "Dir::State::Lists=$apt_priv/lists"
             -o APT::Sandbox::User=root)
    quiet apt-get "${aptopts[@]}" update -q
    (cd "$apt_priv/src" && quiet apt-get "${aptopts[@]}" source --download-only -q xz-utils)
    dsc=$(ls "$apt_priv"/src/xz-utils_*.dsc | head -n 1)
    rm -rf "$deps/xz-src"
    quiet dpkg-source --no-check -x "$dsc" "$deps/xz-src"
    printf '%s' "$xz_version" > "$stamp"
}

# cross_build_lzma NAME HOST CONFIGURE-FLAGS CFLAGS [CFLAGS-OF-THE-LZMA1-DECODER]:
# a static library for the mingw-w64 HOST in build/deps/NAME, built again only
# when a setting changed.
cross_build_lzma() {
    local name=$1 host=$2 flags=$3 cflags=$4 decoder_cflags=${5:-}
    local out="$deps/$name" build="$deps/$name-build"
    local want="xz-utils:$xz_version:$flags:$cflags:$decoder_cflags"
    # The i686 libraries were keyed before there was another host: their key
    # stays as it was, so that they are not built again for it.
    [[ "$host" == i686-w64-mingw32 ]] || want="$want:$host"
    [[ -f "$out/.built" && "$(cat "$out/.built")" == "$want" ]] && return 0
    fetch_xz_source
    log "cross-building $name from Debian's xz-utils source"
    rm -rf "$build" "$out"
    mkdir -p "$build"
    (
        cd "$build"
        # shellcheck disable=SC2086
        quiet "$deps/xz-src/configure" --host="$host" --prefix="$out" \
            --enable-static --disable-shared $flags \
            --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
            --disable-lzma-links --disable-scripts --disable-doc --disable-nls \
            CFLAGS="$cflags"
        quiet make -j"$(nproc)"
        if [[ -n "$decoder_cflags" ]]; then
            # That one file again with its own flags; the second make puts it
            # into the library.
            rm -f src/liblzma/liblzma_la-lzma_decoder.lo
            quiet make -C src/liblzma liblzma_la-lzma_decoder.lo \
                CFLAGS="$cflags $decoder_cflags"
            quiet make -j"$(nproc)"
        fi
        quiet make install
    )
    printf '%s' "$want" > "$out/.built"
}

# The stub's: at -Os GCC keeps the frame pointer on i686, and the decoder's
# loop is then one register short: without it the decoder runs at about its
# -O2 speed for a fraction of -O2's bytes. It keeps the 4-byte stack
# alignment of 32-bit Windows code, as the product's own code does (see
# src/Stub32). The decoder proper copies every match with memcpy, which -Os
# makes a "rep movsb": slow to start for the few bytes of a typical match.
# Copied by an unrolled loop instead, it decodes about 4 % faster for 252 bytes.
# scripts/bench.sh builds the floor's liblzma with these flags as well.
lzma_flags="--disable-encoders --enable-decoders=lzma1 --enable-checks=crc32 --enable-small --disable-threads"
cross_build_lzma liblzma-win32 i686-w64-mingw32 "$lzma_flags" \
    "-Os -fomit-frame-pointer -mpreferred-stack-boundary=2 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables" \
    "-mstringop-strategy=unrolled_loop"
# The Windows tools': the library as Debian builds it for Linux, less threads
# (the raw coders stubpack uses run on one thread anyway). The tools are
# 64-bit programs, so that they hold what the stub can run; the i686 one
# serves a 32-bit build of them.
cross_build_lzma liblzma-win32-tools i686-w64-mingw32 "--disable-threads" "-O2"
cross_build_lzma liblzma-win64-tools x86_64-w64-mingw32 "--disable-threads" "-O2"

log "ready"
