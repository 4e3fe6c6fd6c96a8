/*
 * Checks, repairs, lower-cases, shortens and quotes UTF-8 text, with ICU doing the Unicode work.
 * next_code_point is the shared decoder: validation, repair and quoting walk the bytes by the
 * index it advances. lower_case_full repairs its input through lossy_utf8 before ICU sees it,
 * while pure ASCII takes the shorter way through lower_case_ascii. Indices are int32_t, as ICU's
 * macros and iterators take them, so a text's length has to fit in that type.
 */
#include "platform/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velmarind::platform {

namespace {

// Decodes one code point at i (advancing i); negative for an invalid
// sequence, after which i has skipped the maximal invalid subpart.
UChar32 next_code_point(std::string_view bytes, int32_t& i) {
  // The caller must keep i below the size, because U8_NEXT reads the lead byte unchecked. For the
  // bytes C3 28 the result is negative and i moves by one, leaving the "(" for the next call.
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i, static_cast<int32_t>(bytes.size()), c);
  return c;
}

// The plain space is the one separator let through; a no-break space, for example, counts as not
// printable and is escaped by quoted_form.
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (int32_t i = 0; i < static_cast<int32_t>(bytes.size());) {
    // Names are mostly ASCII, which needs no decoding: eight bytes at a time.
    const auto at = static_cast<std::size_t>(i);
    // memcpy allows a read at any alignment, and the mask tests the top bit of each byte, so byte
    // order does not matter. When a word holds a non-ASCII byte, the steps below go through it
    // singly until the next eight bytes pass again.
    if (std::uint64_t word; at + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + at, 8), (word & 0x8080808080808080u) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++i;
      continue;
    }
    if (next_code_point(bytes, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // One bad byte grows to the three bytes of U+FFFD, so the spare 8 cover four of them before the
  // string must grow.
  out.reserve(bytes.size() + 8);
  for (int32_t i = 0; i < static_cast<int32_t>(bytes.size());) {
    int32_t start = i;
    if (next_code_point(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string lower_case_full(std::string_view text) {
  // Full lower-casing changes nothing in ASCII but its capitals.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return lower_case_ascii(text);
  }
  std::string valid = lossy_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps the result the same for every user; Turkish rules would turn "I" into a
  // dotless i. The byte length can change here, so offsets into the input do not carry over to the
  // result.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Safe on multi-byte UTF-8 too, since its bytes are all 0x80 or above and cannot fall between A
// and Z. The length never changes.
std::string lower_case_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into `text`, not a copy, so the caller's bytes must outlive it.
std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Stays 0 when the first user-perceived character alone is longer than max_bytes, which gives an
  // empty result instead of a broken character.
  std::size_t cut = 0;
  if (U_SUCCESS(status)) {
    breaks->setText(utext, status);
    // Over UTF-8 text the iterator's offsets are byte offsets.
    const std::int32_t boundary = breaks->preceding(static_cast<std::int32_t>(max_bytes) + 1);
    if (U_SUCCESS(status) && boundary > 0) cut = static_cast<std::size_t>(boundary);
  } else {
    // Without ICU's tables, at least never inside a UTF-8 sequence.
    cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  // utext_openUTF8 allocated this object because it was given nullptr, so it is released here on
  // both paths.
  utext_close(utext);
  return text.substr(0, cut);
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    int32_t start = i;
    UChar32 c = next_code_point(text, i);
    if (c < 0) {
      for (int32_t j = start; j < i; ++j) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[static_cast<std::size_t>(j)]));
      }
      continue;
    }
    // Each `continue` moves on to the next character; only characters without a short escape reach
    // the printable test below.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

}  // namespace velmarind::platform
