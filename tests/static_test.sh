#!/usr/bin/env bash
# A static build: each program is one file that needs no C library on the
# board, static-pie where the C library can start one.
# Usage: static_test.sh PROGRAM...
set -u
for prog in "$@"; do
    kind=$(file -b "$prog")
    [[ $kind == *"statically linked"* || $kind == *"static-pie linked"* ]] ||
        { echo "FAIL: $prog: $kind" >&2; exit 1; }
    echo "$prog: $kind"
done
