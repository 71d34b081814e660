#!/usr/bin/env bash
# by_hand.sh IMAGE OFFSET LOADER OS_OFFSET FOLDER: the exchange inside a disk image as made by
# hand with mtools, the side kedro's image rows are timed against. It copies
# C:\VXSERVER\SERVER.EXE of the FAT volume at byte OFFSET out into FOLDER, makes the new file of
# the whole loader and the server file from OS_OFFSET on (cat, with no link moves, as the
# floor of a host exchange), copies it in as SERVER$$.SWP, renames the server to SERVER.OLD and
# the new file to SERVER.EXE, then flushes the image once (fsync): no journal, no check.
set -euo pipefail
volume="$1@@$2"
loader="$3"
offset="$4"
folder="$5"
mcopy -i "$volume" '::/VXSERVER/SERVER.EXE' "$folder/SERVER.EXE"
{ cat "$loader"; tail -c +"$((offset + 1))" "$folder/SERVER.EXE"; } >"$folder/NEW.EXE"
mcopy -i "$volume" "$folder/NEW.EXE" '::/VXSERVER/SERVER$$.SWP'
mren -i "$volume" '::/VXSERVER/SERVER.EXE' 'SERVER.OLD'
mren -i "$volume" '::/VXSERVER/SERVER$$.SWP' 'SERVER.EXE'
sync "$1"
