#!/usr/bin/env bash
# Installs the Debian packages that this machine lacks and the build needs, once:
#   tools/install-dependencies.sh build   what the build and its tests need (the configure
#                                         step runs this when something is missing)
#   tools/install-dependencies.sh ci      that, and what CI adds: sanitizers' and fuzzer's
#                                         clang, the manual and package checks (lintian,
#                                         hardening-check), the Windows cross build and Wine,
#                                         QEMU's emulator for the tests with a running one,
#                                         DOSBox, the DOS that reads the images back, and
#                                         fusefat, a FAT volume through FUSE
# As root it installs them with apt-get; as anyone else it says what to install and fails.
set -euo pipefail
scope=${1:-build}

need=()
has() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] || [ -x "/sbin/$1" ]; }
has cmake || need+=(cmake)
has ninja || need+=(ninja-build)
has g++ || need+=(g++)
has pkg-config || need+=(pkg-config)
# The tests read --info --json back with Python's JSON parser.
has python3 || need+=(python3)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# Disk images: mtools for the FAT volumes; the tests make their images with dosfstools and
# fdisk (and e2fsprogs, below).
# Images in the formats QEMU writes: libnbd's header (libnbd-dev brings libnbd0, which the
# program opens) and qemu-nbd and qemu-img from qemu-utils, which the tests also use.
[ -f /usr/include/libnbd.h ] || need+=(libnbd-dev)
[ -n "$(/sbin/ldconfig -p 2>/dev/null | grep -F libnbd.so.0)" ] || need+=(libnbd0)
has qemu-nbd || need+=(qemu-utils)
# Extended attributes and ACLs of the new file: libattr (linked statically); the tests set
# an ACL and an attribute with the acl and attr tools.
[ -f /usr/include/attr/libattr.h ] || need+=(libattr1-dev)
has setfacl || need+=(acl)
has setfattr || need+=(attr)
has mcopy || need+=(mtools)
has mkfs.fat || need+=(dosfstools)
has sfdisk || need+=(fdisk)
# A partition of another file system, for the drive-letter tests.
has mkfs.ext4 || need+=(e2fsprogs)
if [ "$scope" = ci ]; then
  # The emulator that holds an image while a run is refused on it.
  has qemu-system-x86_64 || need+=(qemu-system-x86)
  # A real DOS that lists and copies the files of an image after an exchange.
  has dosbox || need+=(dosbox)
  # A FAT volume mounted through FUSE, with no chmod, chown or hard links: an exchange
  # there (fusermount comes with it; the test skips where /dev/fuse is missing).
  has fusefat || need+=(fusefat)
  has clang++ || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
  has mandoc || need+=(mandoc)
  has man || need+=(man-db)
  has lintian || need+=(lintian)
  has hardening-check || need+=(devscripts)
  has col || need+=(bsdextrautils)
  has x86_64-w64-mingw32-g++-posix || need+=(g++-mingw-w64-x86-64-posix)
  has wine || need+=(wine wine64)
  [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
fi
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "Missing packages: ${need[*]}" >&2
  echo "Install them with: sudo apt-get install ${need[*]}" >&2
  exit 1
fi
echo "Installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${need[@]}" >/dev/null
