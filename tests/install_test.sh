#!/usr/bin/env bash
# Stages an install and checks what lands: both programs, both manual pages
# (gzipped) naming the compiled-in ports and rendering without a warning,
# and the copyright and changelog.
set -u
build=$1
sender_port=$2
receiver_port=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install"
for prog in sender receiver; do
    [ -x "$stage/usr/bin/$prog" ] || fail "no $prog in bin"
    page=$stage/usr/share/man/man1/$prog.1.gz
    [ -f "$page" ] || fail "no $prog.1.gz in man1"
    zcat "$page" >"$stage/$prog.1" || fail "$prog.1.gz is no gzip file"
    page=$stage/$prog.1
    for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
        grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$prog.1 has no $section section"
    done
    grep -q 'stty (1)' "$page" && grep -q 'socat (1)' "$page" || fail "$prog.1 SEE ALSO"
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $prog.1"
    [ -z "$warnings" ] || fail "groff warns on $prog.1: $warnings"
    if command -v mandoc >/dev/null 2>&1; then
        lint=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc on $prog.1: $lint"
    else
        echo "install: mandoc not installed, its lint skipped"
    fi
done
grep -qxF ".I $sender_port" "$stage/sender.1" || fail "sender.1 FILES"
grep -qxF ".I $receiver_port" "$stage/receiver.1" || fail "receiver.1 FILES"
for doc in copyright changelog.gz; do
    [ -f "$stage/usr/share/doc/serial-record/$doc" ] || fail "no $doc in share/doc/serial-record"
done
echo "install: ok"
