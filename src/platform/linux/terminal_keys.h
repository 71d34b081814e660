// Single-key reading on a terminal for the question: no echo, type-ahead dropped, keys
// that send several bytes (cursor and function keys) ignored whole, and the terminal's
// settings put back on every way out, a break or a termination signal included.
#pragma once

#include "platform/console.h"
#include "platform/linux/system_calls.h"

namespace kedro {

bool beginTerminalKeys(int fd);  // false when the terminal cannot be switched
// The wait for a key or a break goes through `calls`; the terminal's own calls (its
// settings, its bytes) are the console's, and not failed one by one.
Key readTerminalKey(SystemCalls& calls, int fd);
void endTerminalKeys(int fd);

}  // namespace kedro
