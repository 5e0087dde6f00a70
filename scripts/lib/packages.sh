# Sourced by the scripts. packages_ensure TOOL=PACKAGE...: installs the Debian
# packages whose tool (a command, or a file given by its absolute path) is
# missing. As root it runs apt-get; otherwise it prints the command and exits.
packages_ensure() {
    local pair tool missing=()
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
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "${0##*/}: installing ${missing[*]}" >&2
    apt-get update >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >&2 ||
        { echo "${0##*/}: apt-get install ${missing[*]} failed" >&2; exit 1; }
}
