// The new server file as its bytes will be before any link is moved: the loader file's
// bytes with the new info record in place, then the server file's from its OS image on.
// Its bytes are read from the two inputs, never from the target, and written to the target
// in order, each stretch either through a buffer or, where nothing in it changes, copied by
// the system. A failure prints the copy message of the part the bytes belong to.
#pragma once

#include <cstdint>
#include <vector>

#include "run/swap_job.h"

namespace kedro {

class NewFile {
public:
    explicit NewFile(Run& run);

    std::uint32_t length() const { return length_; }
    std::uint32_t loaderLength() const { return loaderLength_; }
    std::uint32_t written() const { return written_; }

    // The bytes from `at` on, up to `count` and the file's end, into `into`: the count
    // read, or -1 (nothing printed) when an input cannot be read or ends too soon.
    std::int64_t read(std::uint32_t at, std::uint8_t* into, std::uint32_t count);
    // The same for the copy: a failure prints the copy message of its part.
    bool readForCopy(std::uint32_t at, std::uint8_t* into, std::uint32_t count);
    // `count` bytes that go at the target's end.
    bool write(const std::uint8_t* bytes, std::uint32_t count);
    // The bytes up to `end` as they are, after the info record: copied inside the system
    // where it can, else through `buffer`.
    bool copyUpTo(std::uint32_t end, std::vector<std::uint8_t>& buffer);
    // Everything is written: what the target holds back goes out, and its end is checked.
    bool finish();
    // The target is written again from its start.
    bool startOver();

private:
    bool failed(std::uint32_t at, const std::string& reason);
    bool copyStretch(std::uint32_t end);  // inside the system; false when it cannot (or failed)
    bool endsAt(std::uint32_t end);  // the target's position is `end`, where a part ends

    Run& run_;
    std::uint32_t loaderLength_;
    std::uint32_t tailStart_;  // in the server file
    std::uint32_t length_;
    std::uint32_t written_ = 0;
    bool systemCopies_ = true;
    bool readEndedEarly_ = false;
    std::uint32_t failedAt_ = 0;  // where the last read began that failed
};

}  // namespace kedro
