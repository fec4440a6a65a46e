// Byte codecs for outgoing mail: strict standard Base64 (both ways) and
// quoted-printable encoding. All linear in the input.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery::mail {

// Standard alphabet with "=" padding; with line_length > 0 the output is cut into
// lines of that many characters joined by CR LF (no line break after the last).
std::string base64_encode(std::string_view bytes, size_t line_length = 0);
// Appends the text cut into lines of `line_length` characters joined by CR LF (no
// line break after the last); base64_encode's line cutting.
void append_lines(std::string& out, std::string_view text, size_t line_length);

// Standard alphabet, padding required, no white space, no stray bits.
// Errors: "Invalid symbol {byte}, offset {n}.", "Invalid last symbol {byte}, offset {n}.",
// "Invalid padding", "Invalid input length".
Result<std::string> base64_decode(std::string_view text);
// Whether base64_decode takes the text; nothing is decoded.
bool base64_valid(std::string_view text);

// Quoted-printable with lines of at most 76 characters (soft breaks "=" CR LF).
// Each CR LF pair of the input is a hard line break; any other CR or LF is
// encoded (=0D, =0A), so the decoded bytes are exactly the input.
std::string quoted_printable_encode(std::string_view bytes);

}  // namespace quillery::mail
