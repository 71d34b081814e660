#!/usr/bin/env bash
# Drives the bash completion as bash does: the words typed so far, the word being completed,
# and what it offers, in a folder whose names hold spaces.
#   completion_test.sh COMPLETION-SCRIPT
set -u
source "$1"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
touch 'my server.exe' 'vm image.img' LOADER.EXE

failures=0
# expect "WHAT IS OFFERED, one per line, sorted" WORD...  (the last word is being completed)
expect() {
    local wanted=$1
    shift
    COMP_WORDS=(kedro "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _kedro
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    [ ${#COMPREPLY[@]} -eq 0 ] && got=''
    if [ "$got" != "$wanted" ]; then
        printf 'FAIL: kedro %s\n  wanted: %q\n  got:    %q\n' "$*" "$wanted" "$got"
        failures=$((failures + 1))
    fi
}

expect '--restore' --re
expect $'--image\n--info' --i
expect $'LOADER.EXE\nmy server.exe\nvm image.img' --image ''
expect 'vm image.img' --image vm
expect '--check' --image 'vm\ image.img' --ch
expect '' --image 'vm\ image.img' --im
expect '--discard-journal' --image 'vm\ image.img' --di
expect 'my server.exe' --image "'vm image.img'" --check my
expect '--output' --yes --o
expect '' --yes --n
expect '--json' --info --j
expect 'my server.exe' --info --json my
expect 'my server.exe' '"my s'
expect 'my server.exe' "'my s"
expect 'my server.exe' 'my\ s'
expect 'LOADER.EXE' --no --image 'vm\ image.img' --output NEW.EXE L
expect '' --help x

[ "$failures" -eq 0 ] && echo "all completions as expected"
exit "$failures"
