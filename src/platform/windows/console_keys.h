// A key event of a Windows console as the one question takes it, apart from the console
// calls, so that its rules can be tested anywhere.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/console.h"

namespace kedro {

struct ConsoleKeyEvent {
    bool down = true;
    char16_t character = 0;        // 0 for keys that carry none
    std::uint16_t virtualKey = 0;  // the key's virtual key code
};

constexpr std::uint16_t kVirtualKeyEscape = 0x1B;

// Nothing for an event the question does not see (a key let go); otherwise the key.
std::optional<Key> keyOfConsoleEvent(const ConsoleKeyEvent& event);

}  // namespace kedro
