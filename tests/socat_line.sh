#!/usr/bin/env bash
# A virtual null-modem for the tests: `start DIR` runs socat with two linked
# raw ptys at DIR/sender_port and DIR/receiver_port and returns once both
# links exist, ending first the one that an earlier start left (a repeated
# run starts again before it stops); `stop DIR` ends it and removes the
# links.
set -u
dir=$2
# The socat that a start in DIR started, if it still runs: a pid read back
# from a file may by now be another process's.
stop_started() {
    local pid
    pid=$(cat "$dir/socat.pid" 2>/dev/null) || return 0
    case $(timeout 5 tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) in
    socat*"link=$dir/sender_port"*)
        kill "$pid" 2>/dev/null
        # Gone before its ptys are made again.
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        ;;
    esac
    rm -f "$dir/socat.pid"
}
case $1 in
start)
    stop_started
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
    stop_started
    rm -f "$dir/sender_port" "$dir/receiver_port"
    exit 0
    ;;
esac
echo "usage: $0 start|stop DIR" >&2
exit 2
