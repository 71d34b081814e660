// A run inside a disk image, as the front end holds it. The calling sequence:
//   runner(host, image, access, command)   the system's runner makes the session and calls
//     command(session)                     the front end's command, which
//       session.prepare(paths, said)       opens, locks, puts back and checks (or refuses),
//       ... the run's file calls on session.files() ...
//       files().commitHeldChanges()        the install stage, right before its success
//       session.finish(said)               the end of a failed run: what was held goes in
//   and the session lets go of the image when the runner returns.
// Every step tells what it found as reports (image_report.h); the front end words them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/disk_image/image_report.h"
#include "platform/platform.h"

namespace kedro {

// How a command uses a disk image: an exchange writes it; --info and --check only read it,
// so a read-only image, or one that other programs read, serves them too; --discard-journal
// removes the journal beside it, and that is the whole of it.
enum class ImageAccess { ReadWrite, ReadOnly, DiscardJournal };

using ImageReports = std::vector<ImageReport>;

class ImageSession {
public:
    virtual ~ImageSession() = default;
    // The files of the image (paths with a drive letter) and the host's beside them.
    virtual Platform& files() = 0;
    // Before the run opens any of `paths` (as the run holds them): 0 when the image serves
    // them, with the lines to print after the banner in `said` (what was put back, the
    // image's line); or an error number, `said` ending with the refusal.
    virtual int prepare(const std::vector<std::string>& paths, ImageReports& said) = 0;
    // --discard-journal: what the journal beside the image would have done, and the journal
    // removed; 0 or an error number, `said` telling which.
    virtual int discardJournal(ImageReports& said) = 0;
    // The end of a failed run: what the run changed goes into the image, so that its message
    // is true. 0, or an error number; `said` gets what there is to tell. Nothing to do after
    // a commit.
    virtual int finish(ImageReports& said) = 0;
    // What the last file call that failed for a reason of the image's own found, or the
    // warning of a commit that succeeded, taken once; an event of None where there is none.
    virtual ImageReport takeReport() = 0;
};

// Runs `command` over the disk image at `imagePath`, the host's files served by `host`, and
// gives its status. Empty where the system serves no disk images.
using DiskImageRunner = std::function<int(Platform& host, const std::string& imagePath, ImageAccess access,
                                          const std::function<int(ImageSession& session)>& command)>;

}  // namespace kedro
