// Single-key reading on a terminal for the question: no echo, type-ahead dropped, keys
// that send several bytes (cursor and function keys) ignored whole, and the terminal's
// settings put back on every way out, a break or a termination signal included.
#pragma once

#include "platform/console.h"

namespace kedro {

bool beginTerminalKeys(int fd);  // false when the terminal cannot be switched
Key readTerminalKey(int fd);
void endTerminalKeys(int fd);

}  // namespace kedro
