# Sourced by the scripts. debian_archive: prints the URI of this system's
# own Debian archive, the one its apt sources take its release from (not
# its security archive), whichever mirror that is: from
# /etc/apt/sources.list's one-line form or the deb822 files of
# /etc/apt/sources.list.d (Debian 12 has debian.sources), but a disc's,
# which holds no other release. Fails, saying so, where none names this
# release.
debian_archive() {
    local codename file line uri
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    # One-line form: deb [options] URI SUITE COMPONENT...
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        uri=$(sed -E 's/\[[^]]*\]//' "$file" |
            awk -v suite="$codename" '$1 == "deb" && $3 == suite && $2 !~ /^cdrom:/ { print $2; exit }')
        [ -n "$uri" ] && { echo "${uri%/}"; return 0; }
    done
    # deb822: a stanza whose Types has deb and whose Suites has the release.
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        uri=$(awk -v suite="$codename" '
            function flush() {
                if (deb && has && !off && uri != "") { print uri; found = 1; exit }
                deb = has = off = 0; uri = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
            tolower($1) == "uris:" && $2 !~ /^cdrom:/ { uri = $2 }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) has = 1 }
            tolower($1) == "enabled:" && tolower($2) == "no" { off = 1 }
            END { if (!found) flush() }' "$file")
        [ -n "$uri" ] && { echo "${uri%/}"; return 0; }
    done
    echo "${0##*/}: no apt source of this system names its release ${codename:-(unknown)}" >&2
    return 1
}
