#!/usr/bin/env bash
# Builds and tests this tree on a bare Debian 11 ("bullseye": glibc 2.31,
# gcc 10, CMake 3.18), the oldest system the documents name: a fresh one
# made by Debian's mmdebstrap in FOLDER/root, from the archive of this
# system's own apt sources, with only what the release build's cases use.
# Inside, in a private mount namespace with its own /dev (no serial
# ports), /proc, /run and /tmp, it runs the README's plain build
# (CMake 3.18 reads no presets), the install and the release cases but the
# virtual machines' (ctest -LE uart). FOLDER's root is removed after.
# Usage: scripts/lib/debian11.sh FOLDER [JOBS]
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/apt_source.sh
folder=$1
jobs=${2:-$(nproc)}
# Debian 11's names of the tools that scripts/test installs for these cases.
packages=cmake,make,g++,libgtest-dev,libgmock-dev,googletest,procps,valgrind,strace,socat
packages+=,groff-base,mandoc,util-linux,file,lintian,checksec,minicom,cu,tmux,python3
packages+=,python3-serial,dpkg-dev,debhelper,fuse3,git
root=$folder/root
[ -d "$root" ] && rm -rf --one-file-system "$root"
mkdir -p "$folder"
trap 'rm -rf --one-file-system "$root"' EXIT
archive=$(debian_archive)
echo "== debian11: a bare Debian 11 from $archive"
mmdebstrap --quiet --variant=minbase --include="$packages" bullseye "$root" \
    "deb $archive bullseye main"
# The tree as it stands, its build folders left out.
mkdir "$root/root/project"
git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -C "$root/root/project" -xf -
# In the host's pid namespace, as a machine's own cases run: in one below
# it, a lock file's ended pid is one out of its sight, never stale.
unshare --mount --propagation private bash -c '
    set -e
    r=$1
    # A mount point of its own, so that the cases can make private mount
    # namespaces in it.
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount -t sysfs -o ro sys "$r/sys"
    mount -t tmpfs -o mode=755 dev "$r/dev"
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0 fuse:10:229; do
        IFS=: read -r name major minor <<<"$node"
        mknod -m 666 "$r/dev/$name" c "$major" "$minor"
    done
    mkdir "$r/dev/pts" "$r/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
    ln -s pts/ptmx "$r/dev/ptmx"
    ln -s /proc/self/fd "$r/dev/fd"
    for fd in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${fd%%:*}" "$r/dev/${fd#*:}"; done
    mount -t tmpfs run "$r/run"
    mkdir -m 1777 "$r/run/lock"
    mount -t tmpfs tmp "$r/tmp"
    exec chroot "$r" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        bash -c "
            set -e
            cd /root/project
            echo \"== debian11: \$(. /etc/os-release; echo \$PRETTY_NAME), \$(ldd --version | head -1), \$(g++ --version | head -1), \$(cmake --version | head -1)\"
            cmake -S . -B build/release -DTESTS_REQUIRED=ON
            cmake --build build/release --parallel $2
            DESTDIR=/tmp/stage cmake --install build/release
            find /tmp/stage -type f
            # CTest 3.18 has no --test-dir.
            cd build/release
            ctest -LE uart --parallel $2 --output-on-failure --no-tests=error
            echo \"== debian11: the skipped cases, each with its reason\"
            { grep -E -A1 \":[0-9]+: Skipped\" Testing/Temporary/LastTest.log | grep -vx -- --
              grep -E \": skipped: \" Testing/Temporary/LastTest.log; } || true
        "
' _ "$root" "$jobs"
