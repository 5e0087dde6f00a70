#!/bin/sh
# Every file of cases in CASES_DIR is a test program that the harness
# builds, and every case of every test program is registered in this
# build, so that ctest runs it (or it skips there, saying why): a file
# left out of the programs, or a case that no registration takes, is
# named, and fails this test, as a case registered twice does. Every case
# that is a script (*_test.sh, *_test.py, vm/*_test.py) is the command of
# a case of this build, or of an add_test of CASES_DIR/CMakeLists.txt for
# the builds that run it; every fuzz target's properties over its seeds
# (seeds_NAME) are a case of this build.
# Usage: registered_test.sh CTEST BUILD_DIR PROGRAM_DIR CASES_DIR PROGRAM...
set -u
ctest=$1
build=$2
programs=$3
cases_dir=$4
shift 4
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
for file in "$cases_dir"/*_test.cpp; do
    name=${file##*/}
    name=${name%.cpp}
    case " $* " in
    *" $name "*) ;;
    *)
        echo "FAIL: $file is in no program of TEST_PROGRAMS (cases.cmake): it is never built" >&2
        failed=1
        ;;
    esac
done
"$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort >"$work/registered" ||
    { echo "FAIL: ctest -N in $build" >&2; exit 1; }
for program; do
    # A suite's line ends with its dot; each case follows it, indented,
    # with its parameter after a '#'.
    "$programs/$program" --gtest_list_tests >"$work/listing" ||
        { echo "FAIL: $program --gtest_list_tests" >&2; failed=1; continue; }
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' "$work/listing" | sort >"$work/cases"
    [ -s "$work/cases" ] || { echo "FAIL: $program lists no case" >&2; failed=1; }
    comm -23 "$work/cases" "$work/registered" >"$work/missing"
    while read -r case; do
        echo "FAIL: $program's case $case is registered by no call: it never runs" >&2
        failed=1
    done <"$work/missing"
    echo "$program: $(wc -l <"$work/cases") cases, $(wc -l <"$work/missing") of them unregistered"
done
"$ctest" --test-dir "$build" --show-only=json-v1 >"$work/json" ||
    { echo "FAIL: ctest --show-only in $build" >&2; exit 1; }
# The words of each add_test's COMMAND in CASES_DIR/CMakeLists.txt, one a
# line: a script named only in a comment, or as another call's argument,
# is the command of no case.
awk '
    function commands(call,    words, n, i, on) {
        n = split(call, words, /[ \t()]+/)
        for (i = 1; i <= n; i++) {
            if (words[i] ~ /^(NAME|COMMAND|CONFIGURATIONS|WORKING_DIRECTORY|COMMAND_EXPAND_LISTS)$/)
                on = words[i] == "COMMAND"
            else if (on && words[i] != "")
                print words[i]
        }
    }
    { sub(/#.*/, "") }
    !inside && match($0, /(^|[^A-Za-z0-9_])add_test[ \t]*\(/) {
        inside = 1
        depth = 0
        call = ""
        $0 = substr($0, RSTART + RLENGTH - 1)
    }
    inside {
        for (i = 1; i <= length($0); i++) {
            c = substr($0, i, 1)
            depth += (c == "(") - (c == ")")
            if (depth == 0) {
                commands(call " " substr($0, 1, i))
                inside = 0
                next
            }
        }
        call = call " " $0
    }
' "$cases_dir/CMakeLists.txt" >"$work/commands"
for file in "$cases_dir"/*_test.sh "$cases_dir"/*_test.py "$cases_dir"/vm/*_test.py; do
    [ -e "$file" ] || continue
    grep -qF "\"$file\"" "$work/json" && continue
    grep -qxF "\${CMAKE_CURRENT_SOURCE_DIR}/${file#"$cases_dir"/}" "$work/commands" ||
        { echo "FAIL: $file is the command of no case: it never runs" >&2; failed=1; }
done
for file in "$cases_dir"/fuzz/*_fuzz.cpp; do
    name=${file##*/}
    name=seeds_${name%_fuzz.cpp}
    grep -qx "$name" "$work/registered" ||
        { echo "FAIL: $file's $name is no case: its properties never run over its seeds" >&2
          failed=1; }
done
dupes=$(uniq -d "$work/registered")
if [ -n "$dupes" ]; then
    printf 'FAIL: registered twice: %s\n' $dupes >&2
    failed=1
fi
exit $failed
