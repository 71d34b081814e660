// The parts of a 32-byte folder entry a name and a time make: the 11 bytes of a short name
// (base and extension padded with spaces, in code page 850), the checksum long-name entries
// carry of it, and the date and time words DOS keeps, in local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kedro {

// "SERVER.EXE" (UTF-8, upper case) as 11 bytes: 0, or EINVAL where it is no short name or a
// character has no place in code page 850.
int shortNameBytes(const std::string& name, std::uint8_t (&bytes)[11]);
// The 11 bytes as DOS shows the name, UTF-8: "SERVER.EXE", "README".
std::string shortNameText(const std::uint8_t* bytes);
// The checksum of a short name that its long-name entries hold.
std::uint8_t longNameChecksum(const std::uint8_t* bytes);

struct DosTime {
    std::uint16_t date = 0, time = 0;
    std::uint8_t hundredths = 0;  // creation only: the odd second, in 10 ms
};
DosTime dosTimeOf(std::time_t when);

}  // namespace kedro
