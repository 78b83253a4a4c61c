#!/usr/bin/env bash
# Makes the release archives: dist/stub32-VERSION-linux-x86_64.tar.gz (the
# release build's tools) and dist/stub32-VERSION-windows.zip (the win64
# build's 64-bit tools), each with Stub32.exe of the win32 build, the CMake package, the authors' part of the
# README and a SHA256SUMS. Two runs give the same bytes: every file has the
# time of the last commit (or SOURCE_DATE_EPOCH), owner 0 and a fixed mode,
# in the order of its name.
#
#   scripts/release.sh              builds the three builds, then archives them
#   scripts/release.sh --no-build   archives what build/release and build/win64 hold
#
# STUB32_DIST names another folder than dist/; STUB32_RELEASE_BUILD and
# STUB32_WIN64_BUILD other build folders (each installs build/win32's stub). A missing part fails the script
# with one line, and no archive of that run is left in the folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fail() { printf 'release.sh: %s\n' "$*" >&2; exit 1; }

build=1
for arg in "$@"; do
    case $arg in
        --no-build) build=0 ;;
        *) fail "unknown argument '$arg' (--no-build is the only one)" ;;
    esac
done

dist=${STUB32_DIST:-$root/dist}
release_build=${STUB32_RELEASE_BUILD:-$root/build/release}
win64_build=${STUB32_WIN64_BUILD:-$root/build/win64}
version=$(sed -nE 's/^project\(Stub32Launcher VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || fail "no project version in CMakeLists.txt"
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
# A zip file cannot hold a time before 1980.
((SOURCE_DATE_EPOCH >= 315532800)) || SOURCE_DATE_EPOCH=315532800
export SOURCE_DATE_EPOCH

if ((build)); then
    jobs=$(nproc)
    { cmake --preset win32 && cmake --build --preset win32 -j"$jobs" &&
      cmake --preset win64 && cmake --build --preset win64 -j"$jobs" &&
      cmake --preset release && cmake --build --preset release -j"$jobs"; } >/dev/null ||
        fail "the win32, win64 or release build failed (run scripts/setup.sh first)"
fi

mkdir -p "$dist"
stage=$(mktemp -d "$dist/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# stage KIND BUILD-FOLDER: the install tree of one build, with the README
# part and the sums; every part it must hold is checked.
stage() {
    local kind=$1 from=$2 exe=$3
    local name="stub32-$version-$kind" tree="$stage/stub32-$version-$kind"
    [[ -f "$from/cmake_install.cmake" ]] || fail "no $kind build in $from"
    cmake --install "$from" --prefix "$tree" >/dev/null 2>"$stage/install.log" ||
        fail "installing the $kind build failed: $(grep -m1 -i error "$stage/install.log" || true)"
    for part in "bin/stubpack$exe" "bin/stubsim$exe" share/stub32/Stub32.exe \
                lib/cmake/Stub32/Stub32Config.cmake lib/cmake/Stub32/Stub32ConfigVersion.cmake; do
        [[ -s "$tree/$part" ]] || fail "the $kind archive lacks $part"
    done
    # The README from its authors' section to the next section.
    awk '/^## For package authors/ {on = 1} on && /^## / && !/^## For package authors/ {exit} on' \
        README.md > "$tree/README-authors.md"
    [[ -s "$tree/README-authors.md" ]] || fail "README.md has no section 'For package authors'"
    (cd "$tree" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' |
        xargs -d '\n' sha256sum > SHA256SUMS)
    echo "$name"
}

linux_name=$(stage "linux-$(uname -m)" "$release_build" "")
windows_name=$(stage windows "$win64_build" .exe)

# Written beside their final names, then renamed: a failure leaves no part.
tarball="$dist/$linux_name.tar.gz"
(cd "$stage" && LC_ALL=C tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --mode='u=rwX,go=rX' --format=gnu -cf - "$linux_name") |
    gzip -9n > "$stage/linux.tar.gz" || fail "making $tarball failed"
python3 - "$stage/$windows_name" "$stage/windows.zip" <<'EOF' || fail "making the zip failed"
import os, sys, time, zipfile
tree, out = sys.argv[1], sys.argv[2]
base = os.path.dirname(tree)
stamp = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
files = []
for folder, _, names in os.walk(tree):
    files += [os.path.join(folder, n) for n in names]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for path in sorted(files, key=lambda p: os.path.relpath(p, base).encode()):
        info = zipfile.ZipInfo(os.path.relpath(path, base).replace(os.sep, "/"), stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o100755 if os.access(path, os.X_OK) else 0o100644) << 16
        info.create_system = 3
        with open(path, "rb") as f:
            z.writestr(info, f.read())
EOF
mv -f "$stage/linux.tar.gz" "$tarball"
mv -f "$stage/windows.zip" "$dist/$windows_name.zip"
printf '%s\n' "$tarball" "$dist/$windows_name.zip"
