// The words of every report of a disk image (platform/disk_image/image_report.h): the
// refusals, the lines of getting ready, what a journal put back and what a commit found.
#pragma once

#include <string>

#include "platform/disk_image/image_report.h"
#include "platform/disk_image/image_session.h"

namespace kedro {

// The message or line for `report`, as the run prints it; empty for an event of None.
std::string wordsOf(const ImageReport& report);
// Each of `reports` worded, in order.
std::string wordsOf(const ImageReports& reports);

// The parts that stand inside those messages, for the tests of the rooms below.
std::string damageWords(FatProblem problem);        // "a cluster chain loops"
std::string damageWords(FatDamage damage);          // "its sectors run past its partition's end"; empty for None
std::string layoutProblemWords(LayoutProblem problem);  // "two partitions overlap"; empty for None
std::string formatProblemWords(FormatProblem problem);  // "its signature is wrong"
// What qemu-img check found, in a few words: "66 errors", "qemu-img cannot open it".
std::string qemuFindingWords(QemuCheck::Finding finding, long long errors);
// One line for each partition of the layout, in table order: its drive, or why it has
// none ("  Partition 1: drive C: (FAT16)\n", "  Partition 2: hidden FAT16 (type 0x16)\n").
std::string partitionLines(const DiskLayout& layout);

}  // namespace kedro
