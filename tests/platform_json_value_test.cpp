// The JSON value every reader of the program shares: keys kept in order
// with repeats, numbers told apart, nesting counted before anything is built.

#include "platform/json_value.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmarind::platform {
namespace {

// Parses text that is expected to be valid. On failure it records the error and returns a default
// value, so the caller's checks go on without dereferencing an empty result; value.error() is
// evaluated only then, since gtest builds the streamed message only for a failed expectation.
JsonValue parsed(std::string_view text, const JsonParseOptions& options = {}) {
  auto value = parse_json(text, options);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value ? std::move(*value) : JsonValue();
}

TEST(ParseJson, KeepsEveryKeyInOrderWithRepeats) {
  JsonValue value = parsed(R"({"b":1,"a":{"x":[true,null]},"b":"two"})");
  ASSERT_EQ(value.kind(), JsonValue::Kind::Object);
  const auto& members = value.members();
  // Three members, not two: the second "b" neither replaces the first nor is merged with it, and
  // "a" is not sorted ahead of them.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.unsigned_value(), 1u);
  EXPECT_EQ(members[1].key, "a");
  ASSERT_EQ(members[1].value.members().size(), 1u);
  const JsonValue& list = members[1].value.members()[0].value;
  ASSERT_EQ(list.elements().size(), 2u);
  EXPECT_TRUE(list.elements()[0].boolean_value());
  EXPECT_EQ(list.elements()[1].kind(), JsonValue::Kind::Null);
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.text(), "two");
}

TEST(ParseJson, TellsNumbersApart) {
  struct Case {
    std::string_view text;
    JsonValue::Kind kind;
    std::string_view written;  // for floats
  };
  // The pairs sit on both sides of the 64-bit limits: 18446744073709551615 is the largest unsigned
  // value, and one more becomes a Float that keeps its digits as text. A fraction or exponent also
  // makes a Float, even when the value is whole, as in 12.0 and 1e3.
  const Case cases[] = {
      {"0", JsonValue::Kind::Unsigned, ""},
      {"18446744073709551615", JsonValue::Kind::Unsigned, ""},
      {"-0", JsonValue::Kind::Unsigned, ""},  // told apart by minus_zero()
      {"-1", JsonValue::Kind::Negative, ""},
      {"-9223372036854775808", JsonValue::Kind::Negative, ""},
      {"12.0", JsonValue::Kind::Float, "12.0"},
      {"1e3", JsonValue::Kind::Float, "1e3"},
      {"18446744073709551616", JsonValue::Kind::Float, "18446744073709551616"},
      {"-9223372036854775809", JsonValue::Kind::Float, "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    JsonValue value = parsed(c.text);
    EXPECT_EQ(value.kind(), c.kind) << c.text;
    if (c.kind == JsonValue::Kind::Float) {
      EXPECT_EQ(value.text(), c.written);
    }
  }
  EXPECT_EQ(parsed("18446744073709551615").unsigned_value(), 18446744073709551615u);
  EXPECT_EQ(parsed("-1").negative_value(), -1);
}

TEST(ParseJson, DecodesStringEscapes) {
  EXPECT_EQ(parsed(R"("a\"b\\c\/d\n\u00f1\ud83d\ude00")").text(), "a\"b\\c/d\nñ😀");
  // Built with an explicit length, because a "\0" literal would convert to an empty string.
  EXPECT_EQ(parsed(R"("\u0000")").text(), std::string(1, '\0'));
}

TEST(ParseJson, RefusesWhatIsNotOneJsonText) {
  // Beside plain syntax errors these include a lone surrogate, a byte that is not UTF-8, a leading
  // zero, a number beyond the range of a double and a comment after the value.
  const std::string_view cases[] = {
      "", "{", R"({"a":1,})", "[1 2]", "tru", "{} {}", "'x'", R"("\ud800")", "\"\xFF\"", "01", "1e400", "[1]//",
  };
  for (auto text : cases) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_FALSE(value.error().empty());
    // nlohmann::json starts its exception messages with this prefix, which must not show up in the
    // errors given here.
    EXPECT_EQ(value.error().find("[json.exception"), std::string::npos) << value.error();
  }
  // Columns count from 1: '[', '1' and the space take 1 to 3, so the unexpected 2 is at column 4.
  EXPECT_NE(parse_json("[1 2]").error().find("column 4"), std::string::npos) << parse_json("[1 2]").error();
}

TEST(ParseJson, LimitsNesting) {
  std::string deepest_allowed = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(parse_json(deepest_allowed).has_value());
  // The object counts as a level too, so 128 arrays inside it make 129, one more than allowed.
  std::string too_deep = "{\"a\":" + std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']') + "}";
  ASSERT_FALSE(parse_json(too_deep).has_value());
  EXPECT_EQ(parse_json(too_deep).error(), "nesting deeper than 128 levels");
  EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());
}

TEST(ParseJson, MinusZeroIsAnUnsignedZeroThatSaysSo) {
  EXPECT_TRUE(parsed("-0").minus_zero());
  EXPECT_EQ(parsed("-0").unsigned_value(), 0u);
  EXPECT_FALSE(parsed("0").minus_zero());
}

TEST(ParseJson, DeeperValuesCanBeCheckedAndLeftOut) {
  // With two levels, the outer object is the first and the values of "a" and "b" the second. The
  // array [1,"x"] would be the third and disappears from its list, while the object under "c"
  // takes its key with it.
  const JsonParseOptions shallow{.max_depth = 2, .keep_deeper_out = true, .on_string = {}};
  JsonValue value = parsed(R"({"a":[[1,"x"],2],"b":{"c":{}},"d":"e"})", shallow);
  EXPECT_EQ(write_json(value), R"({"a":[2],"b":{},"d":"e"})");
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"y":1})";
  EXPECT_EQ(write_json(parsed(deep, {.max_depth = JSON_MAX_DEPTH, .keep_deeper_out = true, .on_string = {}})),
            R"({"x":)" + std::string(JSON_MAX_DEPTH - 1, '[') + std::string(JSON_MAX_DEPTH - 1, ']') + R"(,"y":1})")
      << "the object and 127 arrays are kept";
  EXPECT_FALSE(parse_json(R"({"a":[[1,]]})", shallow).has_value()) << "what is left out must still be JSON";
}

TEST(ParseJson, SeesEveryStringValueWhileReading) {
  std::vector<std::string> seen;
  // The callback writes into seen by reference, so seen has to outlive the parse.
  const JsonParseOptions options{.max_depth = JSON_MAX_DEPTH, .keep_deeper_out = false,
                                 .on_string = [&seen](const std::string& text) { seen.push_back(text); }};
  parsed(R"({"k":"a","l":["b",{"m":"c\n"}],"n":1})", options);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c\n"})) << "values only, not keys, decoded";
}

TEST(WriteJson, GivesBackTheCompactText) {
  // The inputs are already compact, so the output must match byte for byte: 1.50e3 keeps its
  // trailing zero, and ñ is not turned into an escape.
  for (std::string_view text : {R"({"b":1,"a":{"x":[true,null,false]},"b":"t\"wo\u0001"})", "[]", "{}", "-12",
                                "1.50e3", R"(["ñ\\"])"}) {
    EXPECT_EQ(write_json(parsed(text)), text);
  }
}

TEST(AppendJsonEscaped, EscapesWhereverTheCharacterFallsInALongText) {
  // Reference: one character at a time.
  const auto slow = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\x1f': out += "\\u001f"; break;
        case '\0': out += "\\u0000"; break;
        default: out += c;
      }
    }
    return out;
  };
  // The first five need escaping. The others must pass unchanged, most of them direct neighbours
  // of an escaped code: space follows 0x1f, '!' and '#' surround the quote, '[' and ']' surround
  // the backslash.
  for (const char special : {'"', '\\', '\n', '\x1f', '\0', '\x7f', ' ', '!', '#', '[', ']'}) {
    // Positions 0 to 23 cover every offset within an 8 or 16 byte block and stay inside the
    // 31-byte text. At 0 and 1 half of the ñ is overwritten, and the remaining byte is expected to
    // be copied as it is.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text = "ñandú/fotos/archivo-de-prueba";
      text[at] = special;
      std::string out;
      append_json_escaped(out, text);
      EXPECT_EQ(out, slow(text)) << static_cast<int>(special) << " at " << at;
    }
  }
}

TEST(IsValidUtf8, FindsABadByteAnywhereInALongText) {
  const std::string good = "carpeta/archivo-número-0123456789.flac";
  EXPECT_TRUE(is_valid_utf8(good));
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // The byte 0xFF occurs nowhere in UTF-8, so the text is invalid at any position, including
    // either half of the ú. Starting from a new copy keeps it the only bad byte.
    bad[at] = '\xff';
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
  }
}

// The grammar's edges, each refused with a place to look at.
TEST(ParseJson, RefusesTheGrammarsEdgesAndSaysWhere) {
  // Among these, a byte order mark is not skipped, a raw tab inside a string is refused, and
  // surrogates fail both as escapes and as encoded bytes.
  const std::string_view cases[] = {
      "-",      "1.",     ".5",       "1e",         "+1",         "[01]",     "\"a\tb\"",       "\"\\x\"",
      "\"\\u12\"", "\"\\udc00\"", "\"\\ud800x\"", "\xEF\xBB\xBF{}", "nul",      "[1,]",     "{\"a\" 1}",      "{1:2}",
      "[",      "]",      "{\"a\":}",  "[1]]",       "\"abc",      "\"\xC3\"", "\"\xED\xA0\x80\"",
  };
  for (auto text : cases) {
    auto value = parse_json(text);
    EXPECT_FALSE(value.has_value()) << text;
  }
  // Columns restart after each line break, so the x behind two spaces is at column 3.
  EXPECT_EQ(parse_json("[\n  1,\n  x]").error(), "syntax error at line 3, column 3: invalid literal");
}

// What the program's reader makes of a text is what an independent reader
// makes of it (for texts without repeated keys, which that one merges).
TEST(ParseJson, AgreesWithAnIndependentReader) {
  const std::string_view cases[] = {
      R"({"streams":[{"index":0,"codec_type":"audio","sample_rate":"44100","channels":2,
        "disposition":{"default":1,"attached_pic":0},"tags":{"title":"Canci\u00f3n \"x\""}}],
        "format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","probe_score":100,"duration":"1.000000"}})",
      " [ true , false , null , -0.5e-3 , 1E+2 , -9223372036854775808 , 18446744073709551615 ] ",
      R"({"":{"":[[],{},[[[]]],"\b\f\n\r\t\/\\"]}})",
      "\"\\ud83c\\udfb5 \xF0\x9F\x8E\xB5\"",
  };
  for (auto text : cases) {
    const auto ours = parse_json(text);
    ASSERT_TRUE(ours.has_value()) << text << ": " << ours.error();
    // Both sides go through the same nlohmann parser and are compared as values, so spacing, key
    // order and the spelling of escapes do not count.
    EXPECT_EQ(nlohmann::json::parse(write_json(*ours)), nlohmann::json::parse(text)) << text;
  }
}

// Depth is counted, never recursed into: a text far deeper than the limit
// is refused, or checked and left out, without touching the call stack.
TEST(ParseJson, DeepTextsNeverReachTheCallStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(parse_json(deep).error(), "nesting deeper than 128 levels");
  const JsonParseOptions keep_out{.max_depth = 2, .keep_deeper_out = true, .on_string = {}};
  const std::string wrapped = "{\"a\":" + deep + ",\"b\":{\"c\":" + deep + "}}";
  auto value = parse_json(wrapped, keep_out);
  ASSERT_TRUE(value.has_value()) << value.error();
  // The outermost array of "a" is at level 2 and stays, emptied; the one under "c" would be at
  // level 3, so it is dropped with its key.
  EXPECT_EQ(write_json(*value), R"({"a":[],"b":{}})");
}

}  // namespace
}  // namespace velmarind::platform
