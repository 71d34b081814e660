// The program's UTF-8 text as UTF-16 for a console that takes wide characters. A character
// cut between two writes waits for the rest of its bytes; a byte that starts no valid
// character shows as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kedro {

class ConsoleText {
public:
    // The complete characters of what came so far, in UTF-16.
    std::u16string convert(std::string_view utf8);

private:
    std::string pending_;  // the first bytes of a character still on its way
};

}  // namespace kedro
