// A disk image made for whole runs of an exchange inside it: a hard disk whose FAT16 C:
// holds C:\VXSERVER\SERVER.EXE, an earlier backup SERVER.OLD beside it and a few other files
// and folders, and whose FAT16 D: holds files of its own; the loader lies on the host.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/mtools_runner.h"
#include "platform/linux/system_calls.h"
#include "support/disk_images.h"
#include "support/process.h"
#include "sample_maker/sample_maker.h"

namespace kedro::testing {

inline const std::string kServerInImage = "C:\\VXSERVER\\SERVER.EXE";

// Every file of every volume with its bytes, by DOS path (C:\DATA\JAN.TXT); a folder is
// there too, with a backslash at its end and no bytes.
using ImageFiles = std::map<std::string, Bytes>;
ImageFiles filesOf(const DiskImage& image);
// The paths where two listings differ, for a failure's message.
std::string differences(const ImageFiles& one, const ImageFiles& other);

struct RunOutcome {
    int status = -1;
    std::string output;
};

struct ExchangeImage {
    TempFolder folder;
    DiskImage image;
    std::string loaderPath;
    std::string journal;  // beside the image's resolved path
    samples::LoaderSample loader;
    samples::ServerSample server;
    Bytes serverBytes, newServer, earlierBackup;
    std::string pristine;  // the whole image before the exchange
    ImageFiles before;     // every file before the exchange
    ImageFiles after;      // and after it: the new server file, the old one as SERVER.OLD, the earlier backup as SERVER.OL1

    ExchangeImage();
    // The image as it was before the exchange, written over in place (the same file, as the
    // journal knows it), and no journal.
    void reset() const;
    // The image file's bytes replaced in place.
    void overwrite(const std::string& bytes) const;
    // kedro --image IMAGE LOADER C:\VXSERVER\SERVER.EXE, the image platform's host files
    // making their calls through `calls`.
    RunOutcome run(SystemCalls& calls) const;
    RunOutcome run() const;
    // kedro followed by `arguments`, the image's host files making their calls through `calls`.
    RunOutcome runArguments(const std::vector<std::string>& arguments, SystemCalls& calls = realSystemCalls()) const;
    // The banner, the disk image's line, the paths and the installing line of a run.
    std::string runStart() const;
    // What the last run left, once the next run's recovery has put it back: true for the
    // new image, false for the old one (a failure is added when it is neither, or a volume
    // is not clean, or a journal is left).
    bool isOldOrNew() const;
};

// The image at `path` opened for an exchange, as a run opens it: the journal beside it judged
// first. What the run would print of it (the recovery's line, or its refusal) and whether it
// got ready.
struct Opened {
    bool ready = false;
    std::string text;
};
Opened openForExchange(const std::string& path, SystemCalls& calls = realSystemCalls());

}  // namespace kedro::testing
