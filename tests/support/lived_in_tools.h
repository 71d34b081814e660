// What the files of the lived-in volume share: the image file's bytes read and written in
// place, the little-endian fields of its structures, the field's tools run from the PATH, and
// a path of the volume as mtools and DOS name it. Fixtures that are not as they claim throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/disk_images.h"
#include "support/process.h"
#include "platform/disk_image/little_endian.h"

namespace kedro::testing {

struct LivedInVolume;

namespace lived_in {

using kedro::le16;
using kedro::le32;
using kedro::put16;
using kedro::put32;

// `count` bytes of the file at `offset`, and bytes written over it there.
Bytes peek(const std::string& path, std::uint64_t offset, std::size_t count);
void poke(const std::string& path, std::uint64_t offset, const Bytes& bytes);

// The field's tools, each from the PATH, with mtools' checks of odd geometries off and no
// settings of the user's; must() throws where the tool fails, and gives its output.
ProcessResult tool(const std::vector<std::string>& command, const std::string& input = "");
std::string must(const std::vector<std::string>& command, const std::string& input = "");

// The volume as mtools' -i takes it ("disk.img@@1048576"), and a path in it ("::/DATA/JAN.TXT").
std::string mtoolsImage(const LivedInVolume& v);
std::string mtoolsPath(const std::string& inVolume);
// "VXSERVER/SERVER.EXE" as DOS names it ("C:\VXSERVER\SERVER.EXE"), and back.
std::string dosPathOf(const std::string& inVolume);
std::string inVolume(const std::string& dosPath);

}  // namespace lived_in
}  // namespace kedro::testing
