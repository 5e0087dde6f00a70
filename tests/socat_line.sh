#!/usr/bin/env bash
# A virtual null-modem for the tests: `start DIR` runs socat with two linked
# raw ptys at DIR/sender_port and DIR/receiver_port and returns once both
# links exist; `stop DIR` ends it and removes the links.
set -u
dir=$2
case $1 in
start)
    mkdir -p "$dir"
    rm -f "$dir/sender_port" "$dir/receiver_port"
    # ignoreeof: each program's close must not end the null-modem.
    setsid socat pty,raw,echo=0,ignoreeof,link="$dir/sender_port" \
        pty,raw,echo=0,ignoreeof,link="$dir/receiver_port" \
        </dev/null >/dev/null 2>"$dir/socat.log" &
    echo $! >"$dir/socat.pid"
    for _ in $(seq 100); do
        [ -e "$dir/sender_port" ] && [ -e "$dir/receiver_port" ] && exit 0
        sleep 0.05
    done
    echo "socat made no links in $dir:" >&2
    cat "$dir/socat.log" >&2
    exit 1
    ;;
stop)
    [ -f "$dir/socat.pid" ] && kill "$(cat "$dir/socat.pid")" 2>/dev/null
    rm -f "$dir/socat.pid" "$dir/sender_port" "$dir/receiver_port"
    exit 0
    ;;
esac
echo "usage: $0 start|stop DIR" >&2
exit 2
