// Breaks held on Linux: the three break signals blocked (HeldBackSignals), and what
// came meanwhile delivered on release, to the action then in place.
#pragma once

#include <memory>

#include "platform/disk_image/break_hold.h"
#include "platform/linux/break_signals.h"

namespace kedro {

class LinuxBreakHold final : public BreakHold {
public:
    // A hold inside a hold changes nothing; the outer release lets the signals through.
    void hold() override {
        if (depth_++ == 0) held_ = std::make_unique<HeldBackSignals>();
    }
    void release() override {
        if (depth_ > 0 && --depth_ == 0) held_.reset();
    }

private:
    int depth_ = 0;
    std::unique_ptr<HeldBackSignals> held_;
};

}  // namespace kedro
