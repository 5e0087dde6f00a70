#!/usr/bin/env bash
# The programs are hardened as the distribution's own tools: checksec finds
# each property asked for in each program.
# Usage: hardening_test.sh "KEY:VALUE..." PROGRAM..., with checksec's JSON
# keys and values, such as "relro:full canary:yes".
set -u
expected=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v checksec >/dev/null || fail "checksec is not installed (Debian package checksec)"
for prog in "$@"; do
    report=$(checksec --file="$prog" --output=json 2>&1) || fail "checksec $prog: $report"
    for want in $expected; do
        grep -qF "\"${want%%:*}\":\"${want#*:}\"" <<<"$report" ||
            fail "$prog: ${want%%:*} is not ${want#*:}: $report"
    done
    echo "$prog: $expected"
done
