// What a test may do to a disk-image platform that no run does: change the image behind its
// back, and have it read the image anew.
#pragma once

#include "platform/disk_image/disk_image_platform.h"

namespace kedro {

class DiskImagePlatformPeer {
public:
    // What the platform holds goes into the image, and every volume is read anew from the
    // image as it then is: 0, or the commit's error number.
    static int refillFromImage(DiskImagePlatform& platform) {
        if (const int error = platform.commit(); error != 0) return error;
        platform.volumes_.clear();
        return 0;
    }
    // The volumes are read anew at their next use.
    static void forgetListings(DiskImagePlatform& platform) { platform.volumes_.clear(); }
};

}  // namespace kedro
