#!/usr/bin/env bash
# scripts/demo --board, run as a user would: both machines' consoles shown,
# labelled, the record from the PC's COM2 to the board's PL011, exit 0, and
# no virtual machine left behind.
set -u
source_dir=$1
export DEMO_BUILD=$2
out=$("$source_dir/scripts/demo" --board 2>&1)
status=$?
printf '%s\n' "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "demo --board exited with $status"
for line in \
    'board    | open : [3]' 'board    | len : [17]' \
    'pc       | argc [1]' 'pc       | fp [3]' 'pc       | sizeof(DEV_STR) : [17]' \
    'pc       | write len : [3]' 'pc       | write len : [10]' 'pc       | write len : [4]' \
    'board    | KEY : 123 ' 'board    | KEY : 4567890123 ' 'board    | KEY : 4567 ' \
    "demo     | board's receiver exited with 0, PC's sender exited with 0"; do
    grep -qxF -- "$line" <<<"$out" || fail "missing line: '$line'"
done
# Every board line between the header and the KEY lines is a read.
reads=$(sed -n 's/^board    | read len    \[\([0-9]*\)\]$/\1/p' <<<"$out" | awk '{ n += $1 } END { print n }')
[ "$reads" = 17 ] || fail "the board's reads add up to '$reads', not 17"
# The receiver was waiting before the sender began.
header_end=$(grep -n -m2 -xF 'board    | ------------------' <<<"$out" | tail -1 | cut -d: -f1)
sender_start=$(grep -n -m1 -xF 'pc       | argc [1]' <<<"$out" | cut -d: -f1)
[ -n "$header_end" ] && [ "$header_end" -lt "$sender_start" ] ||
    fail "the sender started before the receiver waited"
# Its machines ran in its folder; none of them is left.
for pid in $(pgrep qemu-system); do
    [ "$(readlink "/proc/$pid/cwd")" != "$DEMO_BUILD/vm" ] || fail "qemu $pid left running"
done
echo "demo --board: ok"
