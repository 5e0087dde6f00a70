#!/usr/bin/env bash
# Builds musl for big-endian MIPS, for which Debian 12 has no
# architecture: Debian's own musl source package,
# built by its own rules with the cross compiler (dpkg-buildpackage -a mips),
# and its musl-dev unpacked into FOLDER, which cmake/mips-linux-musl.cmake
# reads. Nothing is installed into the system: the source comes through a
# private apt state of FOLDER, from the archive that this system's own apt
# sources name. Does nothing where FOLDER has it already.
# Usage: scripts/lib/musl_mips.sh FOLDER
set -euo pipefail
. "$(dirname "$0")/apt_source.sh"
folder=$1
[ -f "$folder/root/usr/lib/mips-linux-musl/libc.a" ] && exit 0
rm -rf "$folder"
mkdir -p "$folder/apt/parts" "$folder/apt/lists/partial" "$folder/source"
folder=$(cd "$folder" && pwd)
archive=$(debian_archive)
. /etc/os-release
cat >"$folder/apt/parts/source.sources" <<SOURCES
Types: deb-src
URIs: $archive
Suites: $VERSION_CODENAME
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt=(apt-get -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$folder/apt/parts"
    -o "Dir::State::Lists=$folder/apt/lists" -o "Dir::Cache=$folder/apt/cache")
"${apt[@]}" -q update
cd "$folder/source"
"${apt[@]}" -q source musl
cd musl-*/
dpkg-buildpackage -a mips -B -uc -us
dpkg-deb -x ../musl-dev_*_mips.deb "$folder/root"
