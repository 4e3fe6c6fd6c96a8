#pragma once
// Text helpers on ICU: lossy UTF-8, full Unicode lower case, quoted form.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmarind::platform {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path's bytes as text, lossily.
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Full Unicode lower case (expansions and the final-sigma rule included);
// invalid sequences become U+FFFD first.
std::string lower_case_full(std::string_view text);

// Only A to Z change.
std::string lower_case_ascii(std::string_view text);

// The longest start of the UTF-8 text that fits in `max_bytes` and ends on
// a boundary between user-perceived characters (a base letter keeps its
// combining marks); the whole text when it fits.
std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes);

// Between double quotes, with backslash, quote, NUL, tab, LF and CR escaped,
// characters that are not printable or have Grapheme_Extend as \u{x}, and
// bytes that are not valid UTF-8 as \xHH.
std::string quoted_form(std::string_view text);

}  // namespace velmarind::platform
