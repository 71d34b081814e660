#include "platform/windows/console_keys.h"

namespace kedro {

namespace {
constexpr char16_t kCtrlC = 3;
}

std::optional<Key> keyOfConsoleEvent(const ConsoleKeyEvent& event) {
    if (!event.down) return std::nullopt;
    // Some consoles give Escape as its virtual key alone.
    if (event.character == 0 && event.virtualKey == kVirtualKeyEscape) return Key{Key::Kind::Char, 27};
    // Ctrl-C comes as a key while the question reads them raw: it ends the run.
    if (event.character == kCtrlC) return Key{Key::Kind::Interrupt, 0};
    // Cursor, function and shift keys carry no character, and only ASCII answers.
    if (event.character == 0 || event.character > 0x7F) return Key{Key::Kind::Ignored, 0};
    return Key{Key::Kind::Char, static_cast<unsigned char>(event.character)};
}

}  // namespace kedro
