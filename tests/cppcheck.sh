#!/bin/sh
# cppcheck on the programs' sources in SOURCE_DIR, as Linux builds them
# (the requests they ask where the system has them) and as a build with
# nothing beyond POSIX does; fails on any finding that is not marked where
# it stands.
set -eu
cd "$1"
check() {
    cppcheck --std=c++17 --language=c++ --enable=warning,style,performance,portability \
        --inline-suppr --error-exitcode=1 --quiet --suppress=missingIncludeSystem \
        --suppress=normalCheckLevelMaxBranches \
        -D__linux__ -D__GNUC__ -DPORT_PATH='"/dev/ttyS0"' -DLOCK_FOLDER='"/var/lock"' \
        -DSTTY_PORT_FLAG='"-F"' \
        "$@" -I common common sender receiver
}
check -DTIOCGICOUNT -DTIOCMGET -DTIOCOUTQ -DFIONREAD -DTIOCGEXCL
check -DPOSIX_ONLY
