#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace velmarind::platform {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
  const Case cases[] = {
      {"foto.jpg", "foto.jpg"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xC3", "\uFFFD"},                      // truncated two-byte sequence
      {"\xE2\x82", "\uFFFD"},                  // truncated three-byte sequence is one subpart
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is three errors
      {"a\xC0\xAF", "a\uFFFD\uFFFD"},          // overlong
      {"año", "año"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_TRUE(is_valid_utf8("ñandú"));
}

TEST(LowerCaseFull, UsesFullMappingsAndFinalSigma) {
  const Case cases[] = {
      {"FOTO.PNG", "foto.png"},
      {"ΟΔΟΣ", "οδος"},              // final sigma at the end of a word
      {"ΣΑΣ ΣΑΣ.png", "σας σασ.png"},  // a letter after the dot: not final
      {"İ", "i\u0307"},              // expands to two characters
      {"ÁRBOL", "árbol"},
      {"a\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_full(c.input), c.expected) << c.input;
}

TEST(LowerCaseAscii, ChangesOnlyAToZ) { EXPECT_EQ(lower_case_ascii("CR2 Ñ Dng"), "cr2 Ñ dng"); }

TEST(QuotedForm, EscapesLikeTheLog) {
  const Case cases[] = {
      {"C:\\fotos\\año 'uno'.heic", "\"C:\\\\fotos\\\\año 'uno'.heic\""},
      {"di \"hola\"", "\"di \\\"hola\\\"\""},
      {std::string_view("a\0b\tc\nd\re", 9), "\"a\\0b\\tc\\nd\\re\""},
      {"e\u0301", "\"e\\u{301}\""},           // combining acute accent
      {"zero\u200Bwidth", "\"zero\\u{200b}width\""},  // format character
      {"no\u00A0break", "\"no\\u{a0}break\""},   // a space other than the ordinary one
      {"\x1B", "\"\\u{1b}\""},
      {"bad\xFF", "\"bad\\xFF\""},
      {"日本", "\"日本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace velmarind::platform
