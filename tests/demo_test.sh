#!/usr/bin/env bash
# The README's first command, run as a user would: both consoles shown,
# labelled, the record across, exit 0, and nothing left behind.
set -u
source_dir=$1
export DEMO_BUILD=$2
out=$("$source_dir/scripts/demo" 2>&1)
status=$?
printf '%s\n' "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "demo exited with $status"
# The descriptors are whatever the caller left free, but never -1.
grep -qE '^receiver \| open : \[[0-9]+\]$' <<<"$out" || fail "receiver did not open its port"
grep -qE '^sender   \| fp \[[0-9]+\]$' <<<"$out" || fail "sender did not open its port"
for line in \
    'receiver | len : [17]' \
    'sender   | argc [1]' 'sender   | sizeof(DEV_STR) : [17]' \
    'sender   | write len : [3]' 'sender   | write len : [10]' 'sender   | write len : [4]' \
    'receiver | KEY : 123 ' 'receiver | KEY : 4567890123 ' 'receiver | KEY : 4567 ' \
    'demo     | receiver exited with 0, sender exited with 0'; do
    grep -qxF -- "$line" <<<"$out" || fail "missing line: '$line'"
done
# The receiver was waiting before the sender began.
header_end=$(grep -n -m2 -xF 'receiver | ------------------' <<<"$out" | tail -1 | cut -d: -f1)
sender_start=$(grep -n -m1 -xF 'sender   | argc [1]' <<<"$out" | cut -d: -f1)
[ "$header_end" -lt "$sender_start" ] || fail "sender started before the receiver waited"
# socat is stopped and its links are gone.
[ ! -e "$DEMO_BUILD/line/sender_port" ] && [ ! -e "$DEMO_BUILD/line/receiver_port" ] ||
    fail "links left behind"
! pgrep -f "socat .*$DEMO_BUILD/line" >/dev/null || fail "socat left running"
echo "demo: ok"
