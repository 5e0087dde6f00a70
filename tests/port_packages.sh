#!/usr/bin/env bash
# Builds the Debian package of the programs for each pair of ports, as a
# user builds it for theirs: SENDER-RECEIVER (device names under /dev,
# such as ttyGS0-ttyACM0) into OUT/SENDER-RECEIVER/, with the toolchain
# file TOOLCHAIN ("" for this machine). The builds run at once, each with
# its log beside its folder, shown when it fails.
# Usage: port_packages.sh SOURCE OUT TOOLCHAIN SENDER-RECEIVER...
set -uo pipefail
source=$1 out=$2 toolchain=$3
shift 3
mkdir -p "$out" || exit 1
declare -A builds
for ports in "$@"; do
    dir=$out/$ports
    {
        cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
            ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
            -DSENDER_DEVICE="/dev/${ports%-*}" -DRECEIVER_DEVICE="/dev/${ports#*-}" &&
            cmake --build "$dir" --target package
    } >"$dir.log" 2>&1 &
    builds[$ports]=$!
done
failed=0
for ports in "${!builds[@]}"; do
    if ! wait "${builds[$ports]}"; then
        cat "$out/$ports.log"
        echo "FAIL: the package for $ports did not build"
        failed=1
    fi
done
exit $failed
