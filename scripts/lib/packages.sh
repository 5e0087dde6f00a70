# Sourced by the scripts. packages_ensure [--no-recommends] TOOL=PACKAGE...:
# installs the Debian packages whose tool (a command, or a file given by its
# absolute path) is missing; with --no-recommends, without the packages they
# recommend. As root it runs apt-get; otherwise it prints the command and
# exits.
packages_ensure() {
    local pair tool missing=() options=()
    if [ "${1:-}" = --no-recommends ]; then
        options=(--no-install-recommends)
        shift
    fi
    for pair in "$@"; do
        tool=${pair%%=*}
        if [[ $tool == /* ]]; then
            [ -e "$tool" ] && continue
        else
            command -v "$tool" >/dev/null 2>&1 && continue
        fi
        missing+=("${pair#*=}")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "${0##*/}: missing ${missing[*]}; install with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${options[*]} ${missing[*]}" >&2
        exit 1
    fi
    echo "${0##*/}: installing ${missing[*]}" >&2
    apt-get update >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${options[@]}" "${missing[@]}" >&2 ||
        { echo "${0##*/}: apt-get install ${missing[*]} failed" >&2; exit 1; }
}

# architecture_ensure ARCH...: lets apt fetch Debian's packages for each
# ARCH (a board's kernel, C library and busybox for its virtual machine,
# musl for a board), with one update for all. As root it adds the
# architectures; otherwise it prints the commands and exits.
architecture_ensure() {
    local arch missing=()
    for arch in "$@"; do
        [ "$arch" = "$(dpkg --print-architecture)" ] && continue
        dpkg --print-foreign-architectures | grep -qx "$arch" && continue
        missing+=("$arch")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "${0##*/}: apt knows no ${missing[*]} packages; add them with:" >&2
        for arch in "${missing[@]}"; do
            echo "  sudo dpkg --add-architecture $arch" >&2
        done
        echo "  sudo apt-get update" >&2
        exit 1
    fi
    echo "${0##*/}: adding the ${missing[*]} architectures to apt" >&2
    for arch in "${missing[@]}"; do
        dpkg --add-architecture "$arch" ||
            { echo "${0##*/}: dpkg --add-architecture $arch failed" >&2; exit 1; }
    done
    apt-get update >&2 || { echo "${0##*/}: apt-get update failed" >&2; exit 1; }
}

# What the release build's cases need, as TOOL=PACKAGE for packages_ensure:
# the fast loop's packages (scripts/test --fast), and the first that
# scripts/test installs.
release_case_tools=(cmake=cmake make=make g++=g++
    /usr/include/gtest/gtest.h=libgtest-dev /usr/include/gmock/gmock.h=libgmock-dev
    /usr/src/googletest/CMakeLists.txt=googletest pgrep=procps
    valgrind=valgrind strace=strace socat=socat groff=groff-base mandoc=mandoc
    unshare=util-linux setsid=util-linux setpriv=util-linux file=file lintian=lintian
    checksec=checksec minicom=minicom cu=cu tmux=tmux
    python3=python3 /usr/lib/python3/dist-packages/serial/__init__.py=python3-serial
    mdl=ruby-mdl dpkg-buildpackage=dpkg-dev dh=debhelper)
