// DOSBox as a real DOS that reads the disk images the tests make: run headless on a few
// commands of its own shell, a host folder as H: to take what it writes.
#pragma once

#include <string>
#include <vector>

#include "support/disk_images.h"
#include "support/process.h"

namespace kedro::testing {

bool dosboxInstalled();

// The imgmount command that gives DOS `image` as `drive`: a floppy, or a hard disk with
// the given geometry.
std::string imgmountFloppy(char drive, const std::string& image);
std::string imgmountHardDisk(char drive, const std::string& image, const DiskGeometry& geometry);

// Runs `commands` in DOSBox's shell, with `hostFolder` mounted as H:, then ends it. DOSBox
// runs with no window and no sound, its settings and home in `folder`; one that has not
// ended within a minute is killed (status 137). Its status and what it printed.
ProcessResult runDosbox(const TempFolder& folder, const std::string& hostFolder, const std::vector<std::string>& commands);

// The files that a DOS `dir` listing names, as NAME.EXT, in the order listed; folders left out.
std::vector<std::string> filesListed(const std::string& listing);

}  // namespace kedro::testing
