// Text for a terminal: a configuration's names must not move the cursor,
// change colours or forge lines, so control characters are shown escaped.
#pragma once

#include <string>
#include <string_view>

namespace host {

// `text` with every C0 control character, DEL and UTF-8-encoded C1 control
// character written as "\xNN" (the C1 ones as their two bytes); everything
// else, invalid UTF-8 included, is kept byte for byte.
std::string terminalText(std::string_view text);

}  // namespace host
