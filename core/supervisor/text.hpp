#pragma once

// UTF-8 checks the output readers and the port announcement need.

#include <string_view>

namespace zelm::supervisor {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends.
// Bytes that are not UTF-8 are never white space.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace zelm::supervisor
