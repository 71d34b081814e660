// What a file's header block says it is: the rules that tell a swappable loader file and
// a server file holding a swappable loader, apart from any reading or message, for the
// validation stage and for --info alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "records/records.h"

namespace kedro {

enum class LoaderVerdict { Valid, NotALoader, WrongSwapFormat, NoVersionRecord };
enum class ServerVerdict { Valid, NotAServer, WrongSwapFormat };

struct LoaderRecords {
    InfoRecord info;
    std::size_t infoPosition = 0;  // where the record's fields begin, after its tag
    VersionRecord version;
};

struct ServerRecords {
    InfoRecord info;
    VersionRecord version;
    bool hasVersion = false;  // a server file without one is valid, and never asked about
};

// A loader file holds an info record with no OS image, the swap format, and a version record.
LoaderVerdict loaderVerdict(std::span<const std::uint8_t> block, LoaderRecords& records);
// A server file holds an info record with an OS image, in the swap format.
ServerVerdict serverVerdict(std::span<const std::uint8_t> block, ServerRecords& records);

}  // namespace kedro
