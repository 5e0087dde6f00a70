#!/usr/bin/env bash
# scripts/demo, run as a user would: both consoles shown, labelled, the
# record across, exit 0, and nothing left behind. With --board, the demo
# of a PC and a board in virtual machines, from the PC's COM2 to the
# board's PL011.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR [--board]
set -u
source_dir=$1
export DEMO_BUILD=$2
board=${3:-}
if [ "$board" = --board ]; then
    name="demo --board" receiver=board sender=pc fd=3
    done_line="board's receiver exited with 0, PC's sender exited with 0"
else
    # The descriptors are whatever the caller left free, but never -1.
    name=demo receiver=receiver sender=sender fd='[0-9]+'
    done_line="receiver exited with 0, sender exited with 0"
fi
out=$("$source_dir/scripts/demo" $board 2>&1)
status=$?
printf '%s\n' "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
# The demo's label for a line of PROGRAM's.
label() { printf '%-8s | ' "$1"; }
rx=$(label "$receiver")
tx=$(label "$sender")
rx_re=${rx//|/\\|} # the same, as an extended regular expression
tx_re=${tx//|/\\|}
[ "$status" -eq 0 ] || fail "$name exited with $status"
grep -qE "^$rx_re"'open : \['"$fd"'\]$' <<<"$out" || fail "the receiver did not open its port"
grep -qE "^$tx_re"'fp \['"$fd"'\]$' <<<"$out" || fail "the sender did not open its port"
for line in \
    "${rx}len : [17]" \
    "${tx}argc [1]" "${tx}sizeof(DEV_STR) : [17]" \
    "${tx}write len : [3]" "${tx}write len : [10]" "${tx}write len : [4]" \
    "${rx}KEY : 123 " "${rx}KEY : 4567890123 " "${rx}KEY : 4567 " \
    "$(label demo)$done_line"; do
    grep -qxF -- "$line" <<<"$out" || fail "missing line: '$line'"
done
# Every receiver line between the header and the KEY lines is a read.
reads=$(sed -n "s/^$rx"'read len    \[\([0-9]*\)\]$/\1/p' <<<"$out" |
    awk '{ n += $1 } END { print n }')
[ "$reads" = 17 ] || fail "the receiver's reads add up to '$reads', not 17"
# The receiver was waiting before the sender began.
header_end=$(grep -n -m2 -xF "${rx}------------------" <<<"$out" | tail -1 | cut -d: -f1)
sender_start=$(grep -n -m1 -xF "${tx}argc [1]" <<<"$out" | cut -d: -f1)
[ -n "$header_end" ] && [ "$header_end" -lt "$sender_start" ] ||
    fail "the sender started before the receiver waited"
if [ "$board" = --board ]; then
    # Its machines ran in its folder; none of them is left.
    for pid in $(pgrep qemu-system); do
        [ "$(readlink "/proc/$pid/cwd")" != "$DEMO_BUILD/vm" ] || fail "qemu $pid left running"
    done
else
    # socat is stopped and its links are gone.
    [ ! -e "$DEMO_BUILD/line/sender_port" ] && [ ! -e "$DEMO_BUILD/line/receiver_port" ] ||
        fail "links left behind"
    ! pgrep -f "socat .*$DEMO_BUILD/line" >/dev/null || fail "socat left running"
fi
echo "$name: ok"
