#!/usr/bin/env bash
# A build for use on a machine without the tests' libraries: with
# GoogleTest and GoogleMock out of CMake's sight, the configure says so
# once, naming Debian's package, and the programs and their pages build and
# install; with TESTS_REQUIRED on, the configure fails instead.
# Usage: build_test.sh SOURCE_DIR WORK_DIR CXX_COMPILER
set -u
source_dir=$1 work=$2 compiler=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
# Where Debian puts their headers, and every folder a find may look in.
hidden="/usr/include;/usr/local/include"
configure() {
    cmake -S "$source_dir" -B "$1" -DCMAKE_CXX_COMPILER="$compiler" \
        -DCMAKE_IGNORE_PATH="$hidden" "${@:2}" 2>&1
}

out=$(configure "$work/plain") || fail "configure failed:"$'\n'"$out"
said=$(grep -c 'libgmock-dev' <<<"$out")
[ "$said" -eq 1 ] || fail "libgmock-dev named $said times:"$'\n'"$out"
grep -q 'the tests are left out' <<<"$out" || fail "no word of the tests left out:"$'\n'"$out"
out=$(cmake --build "$work/plain" 2>&1) || fail "build failed:"$'\n'"$out"
! grep -q 'libgmock-dev' <<<"$out" || fail "the build said it again:"$'\n'"$out"
DESTDIR=$work/stage cmake --install "$work/plain" --prefix /usr >/dev/null || fail "install failed"
for file in bin/sender bin/receiver share/man/man1/sender.1.gz share/man/man1/receiver.1.gz; do
    [ -f "$work/stage/usr/$file" ] || fail "no $file installed"
done
[ ! -e "$work/plain/tests" ] || fail "the tests were configured all the same"

out=$(configure "$work/required" -DTESTS_REQUIRED=ON) &&
    fail "configure passed with TESTS_REQUIRED on:"$'\n'"$out"
grep -q 'the tests need GoogleTest and GoogleMock' <<<"$out" ||
    fail "TESTS_REQUIRED's failure does not say why:"$'\n'"$out"
rm -rf "$work"
echo "build: ok: the programs and pages without the tests' libraries, and TESTS_REQUIRED refused"
