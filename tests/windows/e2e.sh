#!/usr/bin/env bash
# The exchange table against kedro.exe under Wine, on real files: each case runs the Linux
# build and the Windows build on identical copies of the same inputs, and both must print
# the same bytes, end with the same status and leave the same files. (The Linux build's
# results are checked against a model of the new file by its own end-to-end tests.) The
# disk-image cases at the end compare the files inside the images instead of their bytes,
# recover the journal each build leaves with the other, and refuse an image in use.
#
#   tests/windows/e2e.sh [LINUX_BUILD [WINDOWS_BUILD]]
set -uo pipefail
cd "$(dirname "$0")/../.."
linux=$(realpath "${1:-build}")
windows=$(realpath "${2:-build-windows}")
version=$(sed -n 's/^project(kedro VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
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

# What a folder holds; with IMAGE, the files in that disk image as mtools reads them instead
# of its bytes (image_listing below).
folder_listing() {
    if [ -n "${2:-}" ]; then image_listing "$1" "$2"; else listing "$1"; fi
}

# compare NAME LINUX-STATUS WINDOWS-STATUS [IMAGE]: the outputs and the files left must agree.
compare() {
    local name=$1 linuxStatus=$2 windowsStatus=$3 image=${4:-}
    local a="$work/$name/linux" b="$work/$name/windows"
    if [ "$linuxStatus" != "$windowsStatus" ]; then
        echo "FAIL $name: exit status $linuxStatus on Linux, $windowsStatus under Wine"
        failed=$((failed + 1))
    elif ! cmp -s "$work/$name/linux.out" "$work/$name/windows.out"; then
        echo "FAIL $name: the output differs"
        diff <(od -c "$work/$name/linux.out") <(od -c "$work/$name/windows.out") | head -20
        failed=$((failed + 1))
    elif ! diff <(folder_listing "$a" "$image") <(folder_listing "$b" "$image") >/dev/null; then
        echo "FAIL $name: the files left differ"
        diff <(folder_listing "$a" "$image") <(folder_listing "$b" "$image") | head -20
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

# Disk images. Each is made here with mkfs.fat and mcopy, then converted by qemu-img: a FAT16
# volume at sector 2048 whose free space holds a pattern, a file before the server file and
# one after it, and where the new file will go a hole of zeros (a deleted file's), which the
# dynamic formats hold no block for: the exchange allocates blocks there. Both builds run on
# identical copies under the same name; their outputs and statuses must be equal, and so must
# the files mtools reads back from both images (not the images' bytes: the new file's
# timestamps are the local time of each run).
export MTOOLS_SKIP_CHECK=1
images="$work/images"

format_of() {
    case $1 in *.vhd) echo vpc ;; *.vdi) echo vdi ;; *) echo raw ;; esac
}

# image_listing FOLDER IMAGE [OUT]: the names beside the image (a journal left shows), the
# image's length and format check, fsck.fat's verdict, and every file and folder of the volume
# with its attributes and bytes; with OUT, those files are left there.
image_listing() {
    local folder=$1 image=$2 scratch
    scratch=$(mktemp -d "$work/read-back.XXXXXX")
    local raw="$scratch/raw.img" out=${3:-$scratch/files}
    mkdir -p "$out"
    (cd "$folder" && ls -A && find . -maxdepth 1 -type f ! -name "$image" -print0 | sort -z | xargs -0 -r sha256sum)
    stat -c "length %s" "$folder/$image"
    if [ "$(format_of "$image")" = vdi ]; then
        qemu-img check -q -f vdi "$folder/$image" && echo "qemu-img check: clean"
    fi
    qemu-img convert -f "$(format_of "$image")" -O raw "$folder/$image" "$raw" || echo "qemu-img convert failed"
    dd if="$raw" of="$raw.part" bs=1M skip=1 status=none
    fsck.fat -n "$raw.part" >/dev/null 2>&1 && echo "fsck.fat: clean"
    mattrib -/ -i "$raw@@1M" ::/
    mcopy -s -n -i "$raw@@1M" '::/*' "$out"
    listing "$out"
    rm -rf "$scratch"
}

make_images() {
    mkdir -p "$images" && cd "$images" || exit 2
    "$linux/kedro-samples" LOADER.EXE SERVER.EXE --tail-length 2500000 || exit 2
    # A pair for which the run asks: the server's loader is as new as the loader file.
    "$linux/kedro-samples" ASKS.EXE ASKED.EXE --server-level 2 || exit 2
    head -c 300000 /dev/urandom > BEFORE.DAT
    head -c 5000000 /dev/zero > HOLE.TMP
    yes 'free space, not zeros ' | head -c $((16 * 1024 * 1024)) > base.img
    printf 'label: dos\nstart=2048, type=6\n' | sfdisk -q base.img || exit 2
    mkfs.fat -F 16 --offset 2048 base.img 15360 >/dev/null || exit 2
    cp base.img asks.img
    for made in base.img:SERVER.EXE asks.img:ASKED.EXE; do
        local image=${made%%:*} server=${made#*:}
        mmd -i "$image@@1M" ::/SRV &&
            mcopy -i "$image@@1M" BEFORE.DAT HOLE.TMP ::/SRV/ &&
            mcopy -i "$image@@1M" "$server" ::/SRV/SERVER.EXE &&
            mcopy -i "$image@@1M" BEFORE.DAT ::/AFTER.DAT &&
            mdel -i "$image@@1M" ::/SRV/HOLE.TMP || exit 2
    done
    mkdir raw fixed-vhd dynamic-vhd dynamic-vdi fixed-vdi
    cp base.img raw/vm.img
    qemu-img convert -f raw -O vpc -o subformat=fixed base.img fixed-vhd/vm.vhd &&
        qemu-img convert -f raw -O vpc base.img dynamic-vhd/vm.vhd &&
        qemu-img convert -f raw -O vdi base.img dynamic-vdi/vm.vdi &&
        qemu-img convert -f raw -O vdi -o static=on base.img fixed-vdi/vm.vdi || exit 2
    # The exchange made in a host folder by the Linux build: what the image's files must be.
    mkdir reference && cp LOADER.EXE SERVER.EXE reference/ &&
        (cd reference && "$linux/kedro" LOADER.EXE SERVER.EXE > /dev/null) || exit 2
    cd - > /dev/null || exit 2
}

# expect NAME CONDITION WHAT: a check of a case beyond the two builds' agreement.
expect() {
    if eval "$2"; then
        echo "ok   $1: $3"
        passed=$((passed + 1))
    else
        echo "FAIL $1: $3"
        failed=$((failed + 1))
    fi
}

# run_image_case NAME FOLDER IMAGE ARGS...: the image of images/FOLDER and the loader copied
# into each folder, then the same command line for both builds.
run_image_case() {
    local name=$1 from=$2 image=$3
    shift 3
    setup_both "$name" "cp '$images/$from/$image' '$images/LOADER.EXE' ."
    printf '' | (cd "$work/$name/linux" && "$linux/kedro" "$@") > "$work/$name/linux.out"
    local linuxStatus=$?
    printf '' | (cd "$work/$name/windows" && wine "$windows/kedro.exe" "$@") > "$work/$name/windows.out" 2>/dev/null
    compare "$name" "$linuxStatus" $? "$image"
}

# The Windows build's image is clean, and the new server file and the backup read back from
# it are those of the exchange made in a host folder.
expect_exchanged() {
    local name=$1 image=$2
    local out="$work/$name/read-back"
    image_listing "$work/$name/windows" "$image" "$out" > "$work/$name/windows.listing"
    expect "$name" "grep -qx 'fsck.fat: clean' '$work/$name/windows.listing' &&
                    ! grep -q journal '$work/$name/windows.listing'" "fsck.fat finds the volume clean, no journal is left"
    expect "$name" "cmp -s '$out/SRV/SERVER.EXE' '$images/reference/SERVER.EXE' &&
                    cmp -s '$out/SRV/SERVER.OLD' '$images/reference/SERVER.OLD' &&
                    cmp -s '$out/SRV/BEFORE.DAT' '$images/BEFORE.DAT' && cmp -s '$out/AFTER.DAT' '$images/BEFORE.DAT'" \
        "the new server file and the backup as in a host folder, the other files as they were"
}

make_images
I='C:\SRV\SERVER.EXE'
for case in raw:vm.img fixed-vhd:vm.vhd dynamic-vhd:vm.vhd dynamic-vdi:vm.vdi fixed-vdi:vm.vdi; do
    from=${case%%:*} image=${case#*:}
    run_image_case "image-$from" "$from" "$image" --image "$image" LOADER.EXE "$I"
    expect_exchanged "image-$from" "$image"
done
expect image-dynamic-vdi "[ \$(stat -c %s '$work/image-dynamic-vdi/windows/vm.vdi') -gt \$(stat -c %s '$images/dynamic-vdi/vm.vdi') ]" \
    "the dynamic image grew by the blocks the new file took"
run_image_case image-check dynamic-vhd vm.vhd --image vm.vhd --check LOADER.EXE "$I"
run_image_case image-info raw vm.img --image vm.img --info "$I" 'C:\SRV\BEFORE.DAT'
run_image_case image-missing-file fixed-vhd vm.vhd --image vm.vhd LOADER.EXE 'C:\SRV\MISSING.EXE'

# A journal left by one build is recovered by the other. kedro-stopped-commit (a test tool,
# tests/tools/stopped_commit.cpp) makes the exchange as its build's kedro does and ends the
# process dead after the first metadata write of the commit: the journal stands, the image is
# half written. Both builds then recover identical copies of that, as the next exchange does
# (which then makes the exchange whole) or as --info does (which leaves the old image).
# make_half NAME FOLDER IMAGE STOPPER...: the half state in halves/NAME.
make_half() {
    local name=$1 from=$2 image=$3
    shift 3
    local half="$work/halves/$name"
    mkdir -p "$half" && cp "$images/$from/$image" "$images/LOADER.EXE" "$half/" || exit 2
    (cd "$half" && "$@" 1 "$image" LOADER.EXE "$I" > /dev/null 2>&1)
    local status=$?
    expect "$name" "[ $status = 137 ] && [ -f '$half/$image-journal' ]" "stopped in its commit with the journal in place"
}

run_recovery_case() {
    local name=$1 image=$2
    shift 2
    setup_both "$name" "cp '$work/halves/$name/'* ."
    (cd "$work/$name/linux" && "$linux/kedro" "$@" < /dev/null) > "$work/$name/linux.out"
    local linuxStatus=$?
    (cd "$work/$name/windows" && wine "$windows/kedro.exe" "$@" < /dev/null) > "$work/$name/windows.out" 2>/dev/null
    compare "$name" "$linuxStatus" $? "$image"
    expect "$name" "grep -q 'was put back as it was before an interrupted exchange' '$work/$name/windows.out'" \
        "the recovery is told"
}

stopLinux="$linux/tests/kedro-stopped-commit"
stopWindows="wine $windows/tests/kedro-stopped-commit.exe"
for case in raw:vm.img:Linux dynamic-vhd:vm.vhd:Linux dynamic-vdi:vm.vdi:Linux raw:vm.img:Windows dynamic-vdi:vm.vdi:Windows; do
    IFS=: read -r from image maker <<< "$case"
    name="journal-$from-from-$maker"
    stopper=$stopLinux
    [ "$maker" = Windows ] && stopper=$stopWindows
    make_half "$name" "$from" "$image" $stopper
    run_recovery_case "$name" "$image" --image "$image" LOADER.EXE "$I"
    # Recovered and then exchanged, the image holds what an exchange without the stop left.
    expect "$name" "diff <(image_listing '$work/$name/windows' '$image') <(image_listing '$work/image-$from/windows' '$image') > /dev/null" \
        "the same files as the exchange that was not stopped"
done
make_half journal-info-from-Linux dynamic-vhd vm.vhd $stopLinux
run_recovery_case journal-info-from-Linux vm.vhd --image vm.vhd --info "$I"
mkdir -p "$work/untouched" && cp "$images/dynamic-vhd/vm.vhd" "$images/LOADER.EXE" "$work/untouched/"
expect journal-info-from-Linux "diff <(image_listing '$work/journal-info-from-Linux/windows' vm.vhd) <(image_listing '$work/untouched' vm.vhd) > /dev/null" \
    "put back, the image holds the files it held before the exchange"

# An image that another program holds open is refused as in use: a first run waits at the
# question on it, with its keys on a FIFO that stays open, while a second run is made.
# in_use SIDE COMMAND...
in_use() {
    local side=$1
    shift
    local folder="$work/image-in-use/$side"
    mkdir -p "$folder" && cp "$images/asks.img" "$folder/vm.img" && cp "$images/ASKS.EXE" "$folder/" || exit 2
    mkfifo "$folder/keys"
    (cd "$folder" && "$@" --image vm.img ASKS.EXE "$I" < keys > first.out 2>/dev/null; echo $? > first.status) &
    local first=$! keys
    exec {keys}> "$folder/keys"
    for _ in $(seq 300); do
        grep -q 'Do you want to continue anyway' "$folder/first.out" 2>/dev/null && break
        sleep 0.1
    done
    (cd "$folder" && "$@" --image vm.img ASKS.EXE "$I" < /dev/null > "../$side.out" 2>/dev/null)
    echo $? > "$work/image-in-use/$side.status"
    echo n >&"$keys"
    exec {keys}>&-
    wait "$first"
    rm "$folder/keys"
}
in_use linux "$linux/kedro"
in_use windows wine "$windows/kedro.exe"
compare image-in-use "$(cat "$work/image-in-use/linux.status")" "$(cat "$work/image-in-use/windows.status")" vm.img
printf '\n\rKEDRO v%s -- Varnock 386 Loader Exchange Utility\n\a\n  ERROR: Disk image vm.img is in use by another program!\n\n' \
    "$version" > "$work/image-in-use/expected.out"
expect image-in-use "[ \"\$(cat '$work/image-in-use/windows.status')\" = 1 ] &&
    cmp -s '$work/image-in-use/windows.out' '$work/image-in-use/expected.out'" "the second run is refused as in use"
expect image-in-use "cmp -s '$work/image-in-use/linux/first.out' '$work/image-in-use/windows/first.out' &&
    [ \"\$(cat '$work/image-in-use/windows/first.status')\" = 1 ]" "the first run, answered no, ends alike"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
