#!/usr/bin/env bash
# Checks the Debian package as a board's user would get it:
# file name and Architecture, exactly the files it should hold (programs
# stripped, pages gzipped, copyright and changelog), a Depends on libc6
# that covers every C library version the programs ask for, both
# descriptions, and lintian with nothing to say, not even for information
# (but for words it finds in machine code).
# Usage: package_test.sh DEB VERSION ARCH OBJDUMP LICENSE, where DEB is the
# package that the build's package target wrote.
set -u
deb=$1 version=$2 arch=$3 objdump=$4 license=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

[ -f "$deb" ] || fail "no $deb; its folder has: $(ls "$(dirname "$deb")"/*.deb 2>&1)"
field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = serial-record ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
description=$(field Description)
[ -n "$(head -n 1 <<<"$description")" ] || fail "no short description"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "no long description: $description"

files=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sort)
expected="./usr/bin/receiver
./usr/bin/sender
./usr/share/doc/serial-record/changelog.gz
./usr/share/doc/serial-record/copyright
./usr/share/man/man1/receiver.1.gz
./usr/share/man/man1/sender.1.gz"
[ "$files" = "$expected" ] || fail "the package holds:"$'\n'"$files"

dpkg-deb -x "$deb" "$stage/root"
root=$stage/root
for prog in sender receiver; do
    kind=$(file -b "$root/usr/bin/$prog")
    [[ $kind == *", stripped"* ]] || fail "$prog is not stripped: $kind"
    ! readelf -S "$root/usr/bin/$prog" | grep -q '\.comment' || fail "$prog keeps .comment"
    gzip -t "$root/usr/share/man/man1/$prog.1.gz" || fail "$prog.1.gz is no gzip file"
done

# The newest C library version that the programs ask for, against Depends.
needed=$("$objdump" -p "$root/usr/bin/sender" "$root/usr/bin/receiver" |
    grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
depends=$(field Depends)
[[ $depends =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]] || fail "Depends: '$depends'"
least=${BASH_REMATCH[1]}
[ -n "$needed" ] && [ "$(printf '%s\n' "$needed" "$least" | sort -V | tail -n 1)" = "$least" ] ||
    fail "Depends: $depends, but the programs need GLIBC_$needed"

copyright=$root/usr/share/doc/serial-record/copyright
[ "$(tail -n "$(wc -l <"$license")" "$copyright")" = "$(cat "$license")" ] ||
    fail "copyright does not end with the LICENSE text"
head=$(zcat "$root/usr/share/doc/serial-record/changelog.gz" | head -n 1)
[[ $head == "serial-record ($version) "* ]] || fail "changelog starts: $head"

# lintian leaves its scratch folders behind: they go with the stage.
tags=$(TMPDIR=$stage lintian --display-info --tag-display-limit 0 "$deb" 2>&1)
# lintian reads a program's machine code as text too: a misspelling in
# bytes that are none of the program's strings (its .rodata) is no text of
# the package.
text_tag() {
    local line=$1
    [[ $line =~ spelling-error-in-binary\ ([^ ]+)\ .*\[usr/bin/([a-z]+)\] ]] || return 0
    readelf -p .rodata "$root/usr/bin/${BASH_REMATCH[2]}" | grep -qF -- "${BASH_REMATCH[1]}"
}
while IFS= read -r line; do
    text_tag "$line" && fail "lintian has tags for the package:"$'\n'"$tags"
done < <(grep -E '^[EWI]: ' <<<"$tags")
echo "package: ok: $(basename "$deb"), Depends: $depends"
