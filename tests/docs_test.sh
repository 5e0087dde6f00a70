#!/usr/bin/env bash
# Checks the documents as they reach a user: docs_test.sh man BUILD_DIR
# lints the manual pages that the build wrote with mandoc (every message
# fails, style ones too); docs_test.sh markdown SOURCE_DIR lints every
# Markdown file with mdl, by the rules of .mdl_style.rb; docs_test.sh paths
# SOURCE_DIR checks that every repository path the Markdown names exists,
# and each heading that its links name.
# Each first shows, on a small fixture, that it fails on a fault.
set -u
mode=${1:-} dir=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
needs() { command -v "$1" >/dev/null 2>&1 || fail "$1 is not installed (Debian's $2)"; }

case $mode in
man)
    needs mandoc mandoc
    # A text line past 80 bytes, as the pages once had: a style message.
    printf '.TH T 1 2026-01-01\n.SH NAME\nt \\- a page\n.SH DESCRIPTION\n%s\n' \
        "$(printf 'word %.0s' {1..20})" >"$fixture/t.1"
    [ -n "$(mandoc -T lint "$fixture/t.1" 2>&1)" ] || fail "mandoc passed a page with a fault"
    for page in "$dir"/man/sender.1 "$dir"/man/receiver.1; do
        [ -f "$page" ] || fail "no $page"
        lint=$(mandoc -T lint "$page" 2>&1) && [ -z "$lint" ] ||
            fail "mandoc -T lint on ${page##*/}:"$'\n'"$lint"
    done
    echo "man: ok: mandoc has nothing to say of sender.1 and receiver.1"
    ;;
markdown)
    # Debian has mdl from 12 on: on an older Debian without it, a skip.
    debian=$(cut -d. -f1 /etc/debian_version 2>/dev/null)
    if ! command -v mdl >/dev/null 2>&1 && [[ $debian =~ ^[0-9]+$ ]] && [ "$debian" -lt 12 ]; then
        echo "markdown: skipped: Debian $debian has no mdl (ruby-mdl is in Debian 12 and after)"
        exit 77
    fi
    needs mdl ruby-mdl
    style=$dir/.mdl_style.rb
    # Two headings alike, and code indented rather than fenced.
    printf '# T\n\n## A\n\n## A\n\n    indented\n' >"$fixture/t.md"
    ! mdl --style "$style" "$fixture/t.md" >/dev/null 2>&1 || fail "mdl passed a file with faults"
    mapfile -t documents < <(find "$dir" -name build -prune -o -name .git -prune -o \
        -name '*.md' -print | sort)
    [ "${#documents[@]}" -gt 0 ] || fail "no Markdown files in $dir"
    mdl --style "$style" "${documents[@]}" || fail "mdl found faults"
    echo "markdown: ok: ${#documents[@]} files"
    ;;
paths)
    needs python3 python3
    printf '# T\n\nSee `common/no_such_file.cpp`, [it](no_such_doc.md) and [T](t.md#u).\n' \
        >"$fixture/t.md"
    out=$(python3 "$here/doc_paths.py" "$dir" "$fixture/t.md" 2>&1) &&
        fail "doc_paths passed a file that names missing paths"
    for missing in 'no common/no_such_file.cpp' 'no no_such_doc.md' 'no heading #u in t.md'; do
        grep -qF "$missing" <<<"$out" || fail "doc_paths did not say '$missing': $out"
    done
    python3 "$here/doc_paths.py" "$dir"
    ;;
*)
    fail "usage: docs_test.sh man BUILD_DIR | markdown SOURCE_DIR | paths SOURCE_DIR"
    ;;
esac
