#!/usr/bin/env bash
# A virtual null-modem for the tests: `start DIR` runs socat with two linked
# raw ptys at DIR/sender_port and DIR/receiver_port and returns once both
# links exist, ending first the one that an earlier start left (a repeated
# run starts again before it stops); `stop DIR` ends it and removes the
# links. It ends too within a second of the process that ran the start.
set -u
dir=$2
# The socat that a start in DIR started, if it still runs: a pid read back
# from a file may by now be another process's.
stop_started() {
    local pid
    pid=$(cat "$dir/socat.pid" 2>/dev/null) || return 0
    case $(timeout 5 tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") in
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
    # ignoreeof: each program's close must not end the null-modem. Its
    # watcher ends it once the caller (ctest) is gone, for a killed ctest
    # never runs the stop; it looks each second, as nothing tells a
    # process of another's death but its parent.
    # shellcheck disable=SC2016
    setsid bash -c 'socat pty,raw,echo=0,ignoreeof,link="$1/sender_port" \
            pty,raw,echo=0,ignoreeof,link="$1/receiver_port" 2>"$1/socat.log" &
        echo $! >"$1/socat.pid"
        while kill -0 "$2" && kill -0 $!; do sleep 1; done 2>/dev/null
        kill $! 2>/dev/null' socat_line "$dir" "$PPID" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 100); do
        [ -s "$dir/socat.pid" ] && [ -e "$dir/sender_port" ] && [ -e "$dir/receiver_port" ] &&
            exit 0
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
