// Turning the bytes of a text part into UTF-8 under the charset it declares.
#pragma once

#include <string>
#include <string_view>

namespace quillery {

// Decodes `bytes` declared as `charset` (empty: none declared) into UTF-8. Never
// fails and never drops bytes silently: every invalid sequence becomes one
// U+FFFD. A missing, ASCII or unknown label reads the bytes as UTF-8 when they
// are valid UTF-8 and as windows-1252 otherwise, so mislabelled text still shows.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace quillery
