// The format of an image by its magic, as a table: headers written here, and files that
// qemu-img makes in the formats that are refused.
#include "platform/disk_image/disk_image_format.h"

#include <gtest/gtest.h>

#include "support/disk_images.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

// Puts bytes at an offset behind a run of zeros. The zeros count as "no byte here" when the result
// is the top of over(), so at(60, be32(2)) touches nothing of the base before offset 60.
std::string at(std::size_t offset, const std::string& bytes) { return std::string(offset, '\0') + bytes; }
// Most significant byte first, as the headers built below hold their numbers: be32(3) gives 00 00
// 00 03.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Brings a header to exactly 512 bytes, filled up with zeros or cut off, the size of the heads and
// tails that the second test takes from real files.
std::string block(std::string bytes) {
    bytes.resize(512, '\0');
    return bytes;
}
// Bytes laid over one another: each later one where its own bytes are not zero.
std::string over(std::string base, const std::string& top) {
    // The base grows to the longer of the two first, so that base[i] below is in range for each
    // byte of top.
    base.resize(std::max(base.size(), top.size()), '\0');
    for (std::size_t i = 0; i < top.size(); ++i) {
        // A zero in top can't clear a byte of the base; a field can only be set this way, not put
        // back to zero.
        if (top[i] != '\0') base[i] = top[i];
    }
    return block(base);
}
// The type is a big-endian number at offset 60: for type 3 the text fills bytes 0 to 7, byte 63
// becomes 3 and the rest of the 512 stays zero.
std::string vhdFooter(std::uint32_t type) { return over("conectix", at(60, be32(type))); }

// Each row gives only the two ends of a file and a length, so no image is needed on the disk. The
// row with VDI's text alone expects raw: without the number at offset 64 the text does not make it
// a VDI.
TEST(DiskImageFormat, ToldByMagicNeverByProbing) {
    struct Case {
        const char* name;
        // The first and the last 512 bytes. The fixed VHD and dmg rows have their mark in the tail
        // alone, under a head of zeros.
        std::string head, tail;
        FormatVerdict verdict;
        std::string shown, driver;
        std::uint64_t dataLength;
    };
    const std::uint64_t length = 1 << 20;
    const std::string zeros = block("");
    // Two pieces joined with at() count on from the end of the first: in the differencing VDI the
    // magic takes 64 to 67, eight zeros follow, and the 4 lands at offset 76. A fixed VHD's data
    // ends before its footer, 1048576 - 512 = 1048064 bytes.
    const std::vector<Case> cases = {
        {"a FAT boot sector", block("\xeb\x3c\x90MSDOS5.0"), zeros, FormatVerdict::Served, "raw", "", length},
        {"a fixed VHD", zeros, vhdFooter(2), FormatVerdict::Served, "fixed VHD", "", length - 512},
        {"a dynamic VHD", vhdFooter(3), vhdFooter(3), FormatVerdict::Served, "dynamic VHD", "", 0},
        {"a differencing VHD", vhdFooter(4), vhdFooter(4), FormatVerdict::Differencing, "differencing VHD", "", 0},
        {"qcow2", block("QFI\xfb" + be32(3)), zeros, FormatVerdict::Served, "qcow2", "qcow2", 0},
        {"qcow2 encrypted with AES", over("QFI\xfb" + be32(2), at(32, be32(1))), zeros, FormatVerdict::Encrypted, "qcow2", "", 0},
        {"qcow2 encrypted with LUKS", over("QFI\xfb" + be32(3), at(32, be32(2))), zeros, FormatVerdict::Encrypted, "qcow2", "", 0},
        {"the first qcow", block("QFI\xfb" + be32(1)), zeros, FormatVerdict::CannotWrite, "qcow", "", 0},
        {"the first qcow encrypted", over("QFI\xfb" + be32(1), at(36, be32(1))), zeros, FormatVerdict::Encrypted, "qcow", "", 0},
        {"QED", block(std::string("QED\0", 4)), zeros, FormatVerdict::Served, "QED", "qed", 0},
        {"a sparse VMDK", block("KDMV\1\0\0\0\3\0\0\0"), zeros, FormatVerdict::Served, "VMDK", "vmdk", 0},
        {"a streamOptimized VMDK", block(std::string("KDMV\3\0\0\0\3\0\1\0", 12)), zeros, FormatVerdict::CannotWrite,
         "streamOptimized VMDK", "", 0},
        {"a VMDK descriptor", block("# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\n"), zeros,
         FormatVerdict::Served, "VMDK", "vmdk", 0},
        {"a streamOptimized descriptor", block("# Disk DescriptorFile\nversion=1\ncreateType=\"streamOptimized\"\n"), zeros,
         FormatVerdict::CannotWrite, "streamOptimized VMDK", "", 0},
        {"VDI", over("<<< Oracle VM VirtualBox Disk Image >>>\n", at(64, "\x7f\x10\xda\xbe")), zeros, FormatVerdict::Served,
         "VDI", "", 0},
        {"a differencing VDI", over("<<< Oracle VM VirtualBox Disk Image >>>\n", at(64, "\x7f\x10\xda\xbe") + at(8, "\x04")), zeros,
         FormatVerdict::Differencing, "differencing VDI", "", 0},
        {"VDI's text alone", block("<<< Oracle VM VirtualBox Disk Image >>>\n"), zeros, FormatVerdict::Served, "raw", "", length},
        {"VHDX", block("vhdxfile"), zeros, FormatVerdict::Served, "VHDX", "vhdx", 0},
        {"Parallels", block("WithoutFreeSpace"), zeros, FormatVerdict::Served, "Parallels", "parallels", 0},
        {"Parallels with extensions", block("WithouFreSpacExt"), zeros, FormatVerdict::Served, "Parallels", "parallels", 0},
        {"LUKS", block("LUKS\xba\xbe"), zeros, FormatVerdict::Encrypted, "LUKS", "", 0},
        {"bochs", block("Bochs Virtual HD Image"), zeros, FormatVerdict::CannotWrite, "bochs", "", 0},
        {"cloop", block("#!/bin/sh\n#V2.0 Format\n"), zeros, FormatVerdict::CannotWrite, "cloop", "", 0},
        {"dmg", zeros, block("koly"), FormatVerdict::CannotWrite, "dmg", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageFormat format = imageFormatOf(c.head, c.tail, length);
        EXPECT_EQ(format.verdict, c.verdict);
        EXPECT_EQ(format.name, c.shown);
        EXPECT_EQ(format.driver, c.driver);
        // The data length is compared only for a served format without a driver name; in the other
        // rows the 0 is a filler that nothing checks.
        if (c.verdict == FormatVerdict::Served && c.driver.empty()) {
            EXPECT_EQ(format.dataLength, c.dataLength);
        }
    }
}

TEST(DiskImageFormat, TheRefusedFormatsAsQemuImgMakesThem) {
    // "command" is built into the shell, so the search for qemu-img goes through /bin/sh.
    if (runProcess("/bin/sh", {"-c", "command -v qemu-img"}, "/").status != 0) GTEST_SKIP() << "qemu-utils is needed";
    struct Case {
        const char* name;
        std::vector<std::string> create;  // qemu-img's words before the file's name
        FormatVerdict verdict;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"streamOptimized VMDK", {"create", "-q", "-f", "vmdk", "-o", "subformat=streamOptimized"}, FormatVerdict::CannotWrite,
         "streamOptimized VMDK"},
        {"qcow", {"create", "-q", "-f", "qcow"}, FormatVerdict::CannotWrite, "qcow"},
        {"LUKS", {"create", "-q", "--object", "secret,id=key,data=kedro", "-f", "luks", "-o", "key-secret=key,iter-time=10"},
         FormatVerdict::Encrypted, "LUKS"},
        {"encrypted qcow2",
         {"create", "-q", "--object", "secret,id=key,data=kedro", "-f", "qcow2", "-o", "encrypt.format=luks,encrypt.key-secret=key,encrypt.iter-time=10"},
         FormatVerdict::Encrypted, "qcow2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::vector<std::string> words = c.create;
        words.push_back(folder / "disk.img");
        words.push_back("4M");
        // The program's name goes in front for env to find on the PATH; the file and its size stay
        // last, after the options.
        words.insert(words.begin(), "qemu-img");
        // Without the file there is nothing to read, so a failure here ends the whole test, later
        // rows included.
        ASSERT_EQ(runProcess("/usr/bin/env", words, folder.path).status, 0);
        const Bytes bytes = readBytes(folder / "disk.img");
        const std::string all(bytes.begin(), bytes.end());
        // The same two ends as in the table above, cut from a real file, which must hold at least
        // 512 bytes or substr throws.
        const ImageFormat format = imageFormatOf(all.substr(0, 512), all.substr(all.size() - 512), all.size());
        EXPECT_EQ(format.verdict, c.verdict);
        EXPECT_EQ(format.name, c.shown);
    }
}

}  // namespace
}  // namespace kedro::testing
