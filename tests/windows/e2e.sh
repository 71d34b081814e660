#!/usr/bin/env bash
# The exchange table against kedro.exe under Wine, on real files: each case runs the Linux
# build and the Windows build on identical copies of the same inputs, and both must print
# the same bytes, end with the same status and leave the same files. (The Linux build's
# results are checked against a model of the new file by its own end-to-end tests.)
#
#   tests/windows/e2e.sh [LINUX_BUILD [WINDOWS_BUILD]]
set -uo pipefail
cd "$(dirname "$0")/../.."
linux=$(realpath "${1:-build}")
windows=$(realpath "${2:-build-windows}")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0

# prepare FOLDER SAMPLE-OPTIONS...: a loader and a server file in SRV/ below FOLDER.
prepare() {
    local folder=$1
    shift
    mkdir -p "$folder/SRV"
    "$linux/kedro-samples" "$folder/LOADER.EXE" "$folder/SRV/SERVER.EXE" "$@" || exit 2
}

listing() {
    (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum; find . -type d | sort)
}

# compare NAME LINUX-STATUS WINDOWS-STATUS: the outputs and the files left must agree.
compare() {
    local name=$1 linuxStatus=$2 windowsStatus=$3
    local a="$work/$name/linux" b="$work/$name/windows"
    if [ "$linuxStatus" != "$windowsStatus" ]; then
        echo "FAIL $name: exit status $linuxStatus on Linux, $windowsStatus under Wine"
        failed=$((failed + 1))
    elif ! cmp -s "$work/$name/linux.out" "$work/$name/windows.out"; then
        echo "FAIL $name: the output differs"
        diff <(od -c "$work/$name/linux.out") <(od -c "$work/$name/windows.out") | head -20
        failed=$((failed + 1))
    elif ! diff <(listing "$a") <(listing "$b") >/dev/null; then
        echo "FAIL $name: the files left differ"
        diff <(listing "$a") <(listing "$b") | head -20
        failed=$((failed + 1))
    else
        echo "ok   $name (status $linuxStatus)"
        passed=$((passed + 1))
    fi
}

setup_both() {
    local name=$1 setup=$2
    for folder in "$work/$name/linux" "$work/$name/windows"; do
        mkdir -p "$folder"
        (cd "$folder" && eval "$setup")
    done
}

# run_case NAME SETUP INPUT ARGS...: SETUP is a shell command run in each folder first.
run_case() {
    local name=$1 setup=$2 input=$3
    shift 3
    setup_both "$name" "$setup"
    printf '%s' "$input" | (cd "$work/$name/linux" && "$linux/kedro" "$@") > "$work/$name/linux.out"
    local linuxStatus=$?
    printf '%s' "$input" | (cd "$work/$name/windows" && wine "$windows/kedro.exe" "$@") > "$work/$name/windows.out" 2>/dev/null
    compare "$name" "$linuxStatus" $?
}

# run_as_plain NAME SETUP TYPED PLAIN: kedro.exe given the server path TYPED must do what the
# Linux build does given PLAIN, the name Win32 makes of it, with the path shown as typed.
run_as_plain() {
    local name=$1 setup=$2 typed=$3 plain=$4
    setup_both "$name" "$setup"
    (cd "$work/$name/linux" && "$linux/kedro" LOADER.EXE "$plain" < /dev/null) |
        TYPED="$typed" PLAIN="$plain" python3 -c 'import os, sys
sys.stdout.buffer.write(sys.stdin.buffer.read().replace(os.environb[b"PLAIN"], os.environb[b"TYPED"]))' \
        > "$work/$name/linux.out"
    local linuxStatus=${PIPESTATUS[0]}
    (cd "$work/$name/windows" && wine "$windows/kedro.exe" LOADER.EXE "$typed" < /dev/null) > "$work/$name/windows.out" 2>/dev/null
    compare "$name" "$linuxStatus" $?
}

wine "$windows/kedro.exe" --version >/dev/null 2>&1  # the first start makes Wine's prefix

S='SRV\SERVER.EXE'
P="prepare ."
run_case shift-positive "$P" "" LOADER.EXE "$S"
run_case shift-zero "$P --loader-length 5000" "" LOADER.EXE "$S"
run_case shift-negative "$P --loader-length 4096 --os-offset 9999" "" LOADER.EXE "$S"
run_case reloc2-none "$P --reloc2 0" "" LOADER.EXE "$S"
run_case whole-blocks "$P --loader-length 8192 --tail-length 16384" "" LOADER.EXE "$S"
run_case zero-next "$P --loader-length 7777 --last-next 0" "" LOADER.EXE "$S"
run_case head-not-a-node "$P --links 0 --head 5900" "" LOADER.EXE "$S"
run_case head-past-the-end "$P --links 0 --head 1073741824" "" LOADER.EXE "$S"
run_case chain-loops "$P --last-next 5512" "" LOADER.EXE "$S"
run_case leftover-target "$P; head -c 70000 /dev/zero > 'SRV/SERVER\$\$.SWP'" "" LOADER.EXE "$S"
run_case leftover-second-name "$P; echo precious > PRECIOUS; ln PRECIOUS 'SRV/SERVER\$\$.SWP'" "" LOADER.EXE "$S"
run_case leftover-read-only "$P; head -c 100 /dev/zero > 'SRV/SERVER\$\$.SWP'; chmod 444 'SRV/SERVER\$\$.SWP'" "" LOADER.EXE "$S"
run_case loader-at-backup-name "$P; mv LOADER.EXE SRV/SERVER.OLD" "" 'SRV\SERVER.OLD' "$S"
run_case backup-second-name "$P; ln SRV/SERVER.EXE SRV/SERVER.OLD" "" LOADER.EXE "$S"
run_case earlier-backup "$P; echo old > SRV/SERVER.OLD" "" LOADER.EXE "$S"
run_case backup-cannot-be-removed "$P; mkdir -p SRV/SERVER.OLD/KEEP" "" LOADER.EXE "$S"
run_case earlier-backups-numbered "$P; echo old > SRV/SERVER.OLD; echo 1 > SRV/SERVER.OL1; echo 3 > SRV/SERVER.OL3" "" LOADER.EXE "$S"
run_case no-backup-name-left "$P; echo old > SRV/SERVER.OLD; echo 9 > SRV/SERVER.OL9" "" LOADER.EXE "$S"
run_case already-installed "$P; '$linux/kedro' LOADER.EXE SRV/SERVER.EXE > /dev/null" "y" LOADER.EXE "$S"
run_case numbered-backup-as-server "$P; mv SRV/SERVER.EXE SRV/SERVER.OL2" "" LOADER.EXE 'SRV\SERVER.OL2'
run_case no-extension "$P; mv SRV/SERVER.EXE SRV/SERVER" "" LOADER.EXE 'SRV\SERVER'
run_case old-extension "$P; mv SRV/SERVER.EXE SRV/SERVER.OLD" "" LOADER.EXE 'SRV\SERVER.OLD'
run_case answer-yes "$P --server-level 2" $'\nY' LOADER.EXE "$S"
run_case answer-no "$P --server-level 2" "n" LOADER.EXE "$S"
run_case answer-none "$P --server-level 2" "" LOADER.EXE "$S"
run_case loader-too-short "$P --loader-length 4095" "" LOADER.EXE "$S"
run_case missing-loader "$P" "" MISSING.EXE "$S"
run_case usage "$P" "" '/?'
run_case check "$P --server-level 2" "" --check LOADER.EXE "$S"
run_case info "$P" "" --info LOADER.EXE "$S"
run_case output "$P" "" --output 'SRV\NEW.EXE' LOADER.EXE "$S"
run_case output-exists "$P; echo x > SRV/NEW.EXE" "" --output 'SRV\NEW.EXE' LOADER.EXE "$S"
run_case restore "$P; cp SRV/SERVER.EXE SRV/SERVER.OLD; echo newer >> SRV/SERVER.EXE" "" --restore "$S"
run_case restore-no-backup "$P" "" --restore "$S"
run_case restore-backup-alone "$P; mv SRV/SERVER.EXE SRV/SERVER.OLD" "" --restore "$S"
run_case check-target-folder "$P; mkdir 'SRV/SERVER\$\$.SWP'" "" --check LOADER.EXE "$S"

# Win32 drops trailing dots and spaces: the ".OLD" guard and the backup name follow it.
OLD="$P; mv SRV/SERVER.EXE SRV/SERVER.OLD"
run_as_plain old-extension-trailing-dot "$OLD" 'SRV\SERVER.OLD.' 'SRV\SERVER.OLD'
run_as_plain old-extension-trailing-space "$OLD" 'SRV\SERVER.OLD ' 'SRV\SERVER.OLD'
run_as_plain old-extension-dots-and-spaces "$OLD" 'SRV.\SERVER.OLD. .' 'SRV\SERVER.OLD'
run_as_plain server-trailing-dot "$P" 'SRV\SERVER.EXE.' 'SRV\SERVER.EXE'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
