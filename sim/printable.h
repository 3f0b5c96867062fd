#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from a file or a client as it may be shown on a terminal or in a window: every byte outside
// printable ASCII as \xNN, so no escape sequence gets through, and at most `most` bytes of the
// text, then "...".
std::string printable(std::string_view text, std::size_t most = 40);
