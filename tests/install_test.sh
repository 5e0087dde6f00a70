#!/usr/bin/env bash
# Stages an install and checks what lands: both programs, both manual pages
# (gzipped) naming the compiled-in ports, each whole with the text that both
# share and rendering without a warning, and the copyright and changelog.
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
    for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES \
        "SEE ALSO"; do
        grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$prog.1 has no $section section"
    done
    grep -q 'stty (1)' "$page" && grep -q 'socat (1)' "$page" || fail "$prog.1 SEE ALSO"
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $prog.1"
    [ -z "$warnings" ] || fail "groff warns on $prog.1: $warnings"
    # The text both pages share is in each, whole (mandoc's lint is docs_test.sh's).
    for section in LOCKS "THE PORT" "PROGRAMS THAT TAKE NO LOCK"; do
        grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$prog.1 has no $section section"
    done
    grep -qF "$prog: standard output: " "$page" || fail "$prog.1 lacks the shared DIAGNOSTICS"
    ! grep -n '@[A-Z_]*@' "$page" || fail "$prog.1 keeps a placeholder"
done
grep -qxF ".I $sender_port" "$stage/sender.1" || fail "sender.1 FILES"
grep -qxF ".I $receiver_port" "$stage/receiver.1" || fail "receiver.1 FILES"
for doc in copyright changelog.gz; do
    [ -f "$stage/usr/share/doc/serial-record/$doc" ] || fail "no $doc in share/doc/serial-record"
done
echo "install: ok"
