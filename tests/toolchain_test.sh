#!/usr/bin/env bash
# A configure that lacks what its toolchain file needs stops with one
# error, which names what to install and how to start again; and a cross
# build strips with the target's strip, whatever the folder's cache held
# (a configure that failed before the cross compiler came keeps the host's).
# Rows: a cross compiler that is not installed, for a cross build, on a
# machine with this machine's compiler and on one with none, and then
# installed, in the same folder; no musl where the toolchain looks for
# it, for a build on musl, and then found (zig where zig builds musl), and
# the toolchain file alone, without its preset's settings; the host's strip
# cached, for a cross build.
# Usage: toolchain_test.sh SOURCE_DIR WORK_DIR TOOLCHAIN_FILE CROSS MUSL STRIP,
# where CROSS is 1 or 0, MUSL is 1, zig or 0, and STRIP is the build's strip.
set -u
source_dir=$1 work=$2 toolchain=$3 cross=$4 musl=$5 strip=$6
fail() { echo "FAIL: $*" >&2; exit 1; }
{ rm -rf "$work" && mkdir -p "$work/empty"; } || fail "cannot make $work"

# Configures in a new folder NAME with the toolchain file FILE; prints what
# CMake said.
configure() {
    cmake -S "$source_dir" -B "$work/$1" -DCMAKE_TOOLCHAIN_FILE="$2" -DBUILD_TESTING=OFF \
        -DCMAKE_BUILD_TYPE=Release "${@:3}" 2>&1
}
# The configure's output OUT stopped with one error that says each of the
# words after it.
stops_once_saying() {
    local out=$1 word errors
    shift
    errors=$(grep -c 'CMake Error' <<<"$out")
    [ "$errors" -eq 1 ] || fail "$errors errors, not one:"$'\n'"$out"
    for word in "$@"; do
        grep -qF -- "$word" <<<"$(tr -s ' \n' '  ' <<<"$out")" || fail "no '$word' in:"$'\n'"$out"
    done
}

if [ "$cross" = 1 ]; then
    cat >"$work/missing.cmake" <<TOOLCHAIN
set(CROSS_TRIPLET nosuch-linux-gnu)
set(QEMU_ARCH nosuch)
set(DEB_HOST_ARCH nosuch)
include($source_dir/cmake/linux-gnu-cross.cmake)
TOOLCHAIN
    out=$(configure no-compiler "$work/missing.cmake") && fail "configured:"$'\n'"$out"
    stops_once_saying "$out" "apt-get install g++-nosuch-linux-gnu" "cmake --fresh"
    # A machine with no compiler at all, as a bare one is: CMake and make alone.
    mkdir -p "$work/bin" && ln -s "$(command -v cmake)" "$(command -v make)" "$work/bin/" ||
        fail "cannot make $work/bin"
    out=$(PATH=$work/bin configure no-host-compiler "$work/missing.cmake") &&
        fail "configured with no compiler:"$'\n'"$out"
    stops_once_saying "$out" "apt-get install g++-nosuch-linux-gnu" "cmake --fresh"
    # The compiler installed (in the same file: a folder keeps its first
    # toolchain file): each folder's cache still holds what stood in for it.
    echo "include($toolchain)" >"$work/missing.cmake"
    for folder in no-compiler no-host-compiler; do
        out=$(configure "$folder" "$work/missing.cmake") && fail "configured anew:"$'\n'"$out"
        stops_once_saying "$out" "configured before its compiler" "cmake --fresh"
        out=$(configure "$folder" "$work/missing.cmake" --fresh) ||
            fail "configure --fresh failed:"$'\n'"$out"
    done

    out=$(configure stale-strip "$toolchain" -DCMAKE_STRIP=/usr/bin/strip) ||
        fail "configure failed:"$'\n'"$out"
    cached=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$work/stale-strip/CMakeCache.txt")
    [ "$cached" = "$strip" ] || fail "CMAKE_STRIP is $cached, not $strip"
fi
if [ "$musl" != 0 ]; then
    # zig is the compiler too: it is missing on a machine with no compiler.
    path=$PATH
    if [ "$musl" = zig ]; then
        missing=-DZIG="$work/empty/zig" found=-UZIG
        words=("No zig at $work/empty/zig" "scripts/lib/zig.sh")
        mkdir -p "$work/bare" && ln -s "$(command -v cmake)" "$(command -v make)" "$work/bare/" ||
            fail "cannot make $work/bare"
        path=$work/bare
    else
        missing=-DMUSL_ROOT="$work/empty" found=-UMUSL_ROOT
        words=("No musl for" "$work/empty/usr/lib/")
    fi
    out=$(PATH=$path configure no-musl "$toolchain" "$missing") && fail "configured:"$'\n'"$out"
    stops_once_saying "$out" "${words[@]}" "cmake --fresh"
    # Found again: the folder's cache still holds the flags without it.
    out=$(configure no-musl "$toolchain" "$found") && fail "configured anew:"$'\n'"$out"
    stops_once_saying "$out" "configured before its compiler or its C library" "cmake --fresh"
    out=$(configure no-musl "$toolchain" "$found" --fresh) ||
        fail "configure --fresh failed:"$'\n'"$out"
    # The toolchain file alone builds as its preset does, static and
    # Release; a dynamic program on musl stops.
    out=$(cmake -S "$source_dir" -B "$work/alone" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DBUILD_TESTING=OFF 2>&1) || fail "configure failed:"$'\n'"$out"
    for setting in STATIC:BOOL=ON CMAKE_BUILD_TYPE:STRING=Release; do
        grep -qx "$setting" "$work/alone/CMakeCache.txt" || fail "no $setting in its cache"
    done
    out=$(configure dynamic "$toolchain" -DSTATIC=OFF) && fail "configured:"$'\n'"$out"
    stops_once_saying "$out" "whose programs are static" "-DSTATIC=ON"
fi
rm -rf "$work"
echo "toolchain: ok (cross $cross, musl $musl)"
