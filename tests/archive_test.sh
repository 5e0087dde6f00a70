#!/usr/bin/env bash
# Checks a static build's archive as a board's user gets it: its name,
# exactly the files it should hold under one folder of that name (the
# programs, stripped and static, executable by all; the pages gzipped; the
# copyright and changelog), that its programs are the ones built here (on
# musl, at most 100 KiB each; for a MIPS router, soft float), and that its
# name tells the CPU and C library they are for, as read from the
# programs themselves.
# Usage: archive_test.sh ARCHIVE NAME READELF LICENSE SENDER RECEIVER, where
# ARCHIVE is what the build's package target wrote, NAME its file name
# without .tar.gz, and SENDER and RECEIVER the built programs.
set -u
archive=$1 name=$2 readelf=$3 license=$4
declare -A built=([sender]=$5 [receiver]=$6)
fail() { echo "FAIL: $*" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

[ -f "$archive" ] || fail "no $archive; its folder has: $(ls "$(dirname "$archive")"/*.tar.gz 2>&1)"
[ "$(basename "$archive")" = "$name.tar.gz" ] || fail "named $(basename "$archive")"

files=$(tar -tzf "$archive" | grep -v '/$' | sort)
expected="$name/bin/receiver
$name/bin/sender
$name/share/doc/serial-record/changelog.gz
$name/share/doc/serial-record/copyright
$name/share/man/man1/receiver.1.gz
$name/share/man/man1/sender.1.gz"
[ "$files" = "$expected" ] || fail "the archive holds:"$'\n'"$files"

tar -xzf "$archive" -C "$stage"
root=$stage/$name

# Debian's name of the CPU a program is for, from its ELF header.
cpu_of() {
    local header class data machine flags
    header=$("$readelf" -h "$1")
    class=$(sed -n 's/^ *Class: *//p' <<<"$header")
    data=$(sed -n 's/^ *Data: *//p' <<<"$header")
    machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
    flags=$(sed -n 's/^ *Flags: *//p' <<<"$header")
    case $machine,$class,$data in
    *X86-64*,ELF64,*) echo amd64 ;;
    *80386*,ELF32,*) echo i386 ;;
    AArch64,ELF64,*little*) echo arm64 ;;
    ARM,ELF32,*little*) [[ $flags == *hard-float* ]] && echo armhf || echo armel ;;
    MIPS*,ELF32,*little*) echo mipsel ;;
    MIPS*,ELF32,*big*) echo mips ;;
    MIPS*,ELF64,*little*) echo mips64el ;;
    RISC-V,ELF64,*) echo riscv64 ;;
    *S/390*,ELF64,*) echo s390x ;;
    *) echo "unknown ($machine, $class, $data)" ;;
    esac
}
# The C library linked into a static program: glibc's start-up reads its
# tunables from GLIBC_TUNABLES, and musl has none.
library_of() { grep -qa GLIBC_TUNABLES "$1" && echo glibc || echo musl; }
for prog in sender receiver; do
    made_for=serial-record-*-$(cpu_of "$root/bin/$prog")-$(library_of "$root/bin/$prog")
    # shellcheck disable=SC2053 # a pattern: any version
    [[ $name == $made_for ]] || fail "named $name, but its $prog is for $made_for"
done
build_id() { "$readelf" -n "$1" | sed -n 's/.*Build ID: //p'; }
for prog in sender receiver; do
    kind=$(file -b "$root/bin/$prog")
    [[ $kind == *", stripped"* ]] || fail "$prog is not stripped: $kind"
    [[ $kind == *"statically linked"* || $kind == *"static-pie linked"* ]] ||
        fail "$prog is not static: $kind"
    mode=$(stat -c %a "$root/bin/$prog")
    [ "$mode" = 755 ] || fail "$prog has mode $mode"
    ! "$readelf" -S "$root/bin/$prog" | grep -q '\.comment' || fail "$prog keeps .comment"
    id=$(build_id "$root/bin/$prog")
    [ -n "$id" ] && [ "$id" = "$(build_id "${built[$prog]}")" ] ||
        fail "$prog (build ID '$id') is not the built ${built[$prog]}"
    gzip -t "$root/share/man/man1/$prog.1.gz" || fail "$prog.1.gz is no gzip file"
    # A router's flash: docs/musl.md promises at most 100 KiB a program.
    size=$(stat -c %s "$root/bin/$prog")
    [ "$(library_of "$root/bin/$prog")" != musl ] || [ "$size" -le 102400 ] ||
        fail "$prog is $size bytes, over musl's 100 KiB"
    # A router's MIPS core has no FPU, and OpenWrt's kernel no emulator of
    # one: a hard-float program dies there of SIGILL (docs/musl.md).
    if [[ $name == *-mips*-musl ]]; then
        abi=$("$readelf" -A "$root/bin/$prog" | sed -n 's/^ *FP ABI: *//p')
        [ "$abi" = "Soft float" ] || fail "$prog, for a router with no FPU, has FP ABI '$abi'"
    fi
done

copyright=$root/share/doc/serial-record/copyright
[ "$(tail -n "$(wc -l <"$license")" "$copyright")" = "$(cat "$license")" ] ||
    fail "copyright does not end with the LICENSE text"
echo "archive: ok: $(basename "$archive")"
