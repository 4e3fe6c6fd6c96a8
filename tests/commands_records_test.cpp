/*
 * Checks the conversion between JSON text and command records in both directions: matching keys
 * and names, reading records and command arguments, and writing answers. Reading tests go through
 * `parsed` or a text-taking wrapper, then compare a whole record or the complete error message, so
 * wording and backticks are part of what is held fixed. Writing tests compare whole output
 * strings, and a last test feeds written items back through the reader. The tests share just
 * constant samples and builders, so they can run in any order. Changing the sample item means
 * changing `ITEM`, `foto` and the literals that spell it out together.
 */
#include "commands/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/target_format.hpp"
#include "platform/json_value.hpp"
#include "support/json_arguments.hpp"

namespace velmarind::commands {
namespace {

using engine::ConflictPolicy;
using engine::JobSpec;
using engine::MediaItem;
using engine::MediaKind;
using engine::Preset;
using platform::parse_json;
using testing::json_arguments;

// The readers take the argument object the shell has parsed.
auto read_check_conflicts_arguments(std::string_view text) {
  // The `commands::` qualifier is needed: the wrapper has the same name, and an unqualified call
  // would find the wrapper first. Qualified lookup stops at the function declared directly in
  // `commands`. The three wrappers below depend on the same rule.
  return commands::read_check_conflicts_arguments(json_arguments(text));
}
auto read_scan_paths_arguments(std::string_view text) {
  return commands::read_scan_paths_arguments(json_arguments(text));
}
auto read_start_conversion_request(std::string_view text) {
  return commands::read_start_conversion_request(json_arguments(text));
}
template <class Reader>
auto read_argument(std::string_view text, std::string_view command, std::string_view key, Reader&& reader) {
  return commands::read_argument(json_arguments(text), command, key, std::forward<Reader>(reader));
}

// Must describe the same item as `foto()`. The raw string keeps the JSON escapes, so `C:\\in` here
// is two backslashes that parse to one, which is also what the ordinary C++ literal in `foto()`
// yields. The key order matches the positions used in the array form of an item.
constexpr std::string_view ITEM =
    R"({"id":"0b6f9f2e-3c1d-4e8a-9b7f-2a1c3d4e5f60","path":"C:\\in\\foto.heic","name":"foto.heic",)"
    R"("ext":"heic","kind":"image","isVideo":false,"sizeBytes":2048})";

MediaItem foto() {
  return MediaItem{"0b6f9f2e-3c1d-4e8a-9b7f-2a1c3d4e5f60", "C:\\in\\foto.heic", "foto.heic", "heic",
                   MediaKind::Image, false, 2048};
}

// The defaults, jpeg and balanced, are what most accepted rows spell out in their JSON; a row with
// another target or preset passes it explicitly.
JobSpec foto_job(std::string_view target = "jpeg", Preset preset = Preset::Balanced) {
  return JobSpec{foto(), engine::find_target_format(target), preset};
}

// Bad JSON in a test marks the test as failed but does not stop it: the caller gets a default
// `JsonValue` and carries on. `ASSERT_TRUE` can't be used here because it returns without a value.
// `value.error()` is evaluated just when the check fails, since GoogleTest skips the streamed
// operands otherwise.
JsonValue parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value ? std::move(*value) : JsonValue();
}

// Doubled braces are literal braces to fmt, so a tail of `"preset":"compact"` gives
// `{"item":<ITEM>,"preset":"compact"}`. The tail must hold at least one member, or a trailing
// comma is left behind.
std::string with_item(std::string_view tail) { return fmt::format(R"({{"item":{},{}}})", ITEM, tail); }

// ---- key and name matching ----

TEST(MatchFields, ExactKeysInTableOrder) {
  EXPECT_EQ(match_media_item_field("id"), MediaItemField::Id);
  EXPECT_EQ(match_media_item_field("path"), MediaItemField::Path);
  EXPECT_EQ(match_media_item_field("name"), MediaItemField::Name);
  EXPECT_EQ(match_media_item_field("ext"), MediaItemField::Ext);
  EXPECT_EQ(match_media_item_field("kind"), MediaItemField::Kind);
  EXPECT_EQ(match_media_item_field("isVideo"), MediaItemField::IsVideo);
  EXPECT_EQ(match_media_item_field("sizeBytes"), MediaItemField::SizeBytes);
  EXPECT_EQ(match_job_spec_field("item"), JobSpecField::Item);
  EXPECT_EQ(match_job_spec_field("targetFormat"), JobSpecField::TargetFormat);
  EXPECT_EQ(match_job_spec_field("preset"), JobSpecField::Preset);
  EXPECT_EQ(match_convert_request_field("jobs"), ConvertRequestField::Jobs);
  EXPECT_EQ(match_convert_request_field("outputDir"), ConvertRequestField::OutputDir);
  EXPECT_EQ(match_convert_request_field("conflictPolicy"), ConvertRequestField::ConflictPolicy);
  EXPECT_EQ(match_convert_request_field("threadProfile"), ConvertRequestField::ThreadProfile);
  // Near misses, to hold the match to exact bytes: other case (`ID`, `isvideo`), snake case, a
  // leading space and the empty key. A miss is an empty optional rather than an error, which lets
  // the record readers skip unknown keys.
  for (auto key : {"ID", "is_video", "isvideo", "size_bytes", " id", "", "thumb"}) {
    EXPECT_EQ(match_media_item_field(key), std::nullopt) << key;
  }
  EXPECT_EQ(match_job_spec_field("target_format"), std::nullopt);
  EXPECT_EQ(match_convert_request_field("outputdir"), std::nullopt);
}

TEST(MatchNames, ExactNamesAndTheAcceptedListInOrder) {
  // Comparing the result directly with a plain value is false when it holds an error, so these
  // lines need no separate `has_value` check.
  EXPECT_EQ(match_media_kind("image"), MediaKind::Image);
  EXPECT_EQ(match_media_kind("audio"), MediaKind::Audio);
  EXPECT_EQ(match_preset("lossless"), Preset::Lossless);
  EXPECT_EQ(match_preset("balanced"), Preset::Balanced);
  EXPECT_EQ(match_preset("compact"), Preset::Compact);
  EXPECT_EQ(match_conflict_policy("rename"), ConflictPolicy::Rename);
  EXPECT_EQ(match_conflict_policy("overwrite"), ConflictPolicy::Overwrite);
  EXPECT_EQ(match_conflict_policy("skip"), ConflictPolicy::Skip);
  // Two accepted names are joined with `or`; three are introduced by `one of` and separated by
  // commas. The names appear in a fixed order, so reordering the underlying list changes these
  // messages.
  EXPECT_EQ(match_media_kind("video").error().message, "unknown variant `video`, expected `image` or `audio`");
  EXPECT_EQ(match_preset("Lossless").error().message,
            "unknown variant `Lossless`, expected one of `lossless`, `balanced`, `compact`");
  // An empty name is quoted like any other, which leaves two backticks side by side.
  EXPECT_EQ(match_conflict_policy("").error().message,
            "unknown variant ``, expected one of `rename`, `overwrite`, `skip`");
}

TEST(Describe, ExpectingTexts) {
  // These texts are the tail of the wrong-type messages: null in place of a job gives `invalid
  // type: null, expected struct JobSpec`.
  EXPECT_EQ(describe_media_item(), "struct MediaItem");
  EXPECT_EQ(describe_job_spec(), "struct JobSpec");
  EXPECT_EQ(describe_convert_request(), "struct ConvertRequest");
}

// ---- reading records ----

TEST(ReadJobSpec, AcceptsEveryFormTheSameWay) {
  struct Case {
    std::string name;
    std::string text;
    JobSpec expected;
  };
  // Kind and `isVideo` are read independently, so audio together with true is an accepted pair.
  // The empty extension and zero size also show that such values are not treated as missing.
  MediaItem video{"v", "/m/clip.mkv", "clip.mkv", "", MediaKind::Audio, true, 0};
  MediaItem largest = foto();
  // 2^64 - 1, the top of the unsigned 64-bit range. A reader that went through a double or a
  // signed integer could not return it exactly.
  largest.sizeBytes = 18446744073709551615u;
  // A record may be an object with keys in any order or an array with values in field order, and
  // the two forms may be nested in each other. An enumeration may be a string or a map from its
  // name to null, so `{"lossless":null}` equals `"lossless"`. Unknown keys are skipped whatever
  // their value; `"ID":5` is one of them, because it differs in case from `id`, and its integer is
  // therefore never checked as a string.
  const Case cases[] = {
      {"object", with_item(R"("targetFormat":"jpeg","preset":"balanced")"), foto_job()},
      {"keys in another order", fmt::format(R"({{"preset":"balanced","targetFormat":"jpeg","item":{}}})", ITEM),
       foto_job()},
      {"array with the item as an object", fmt::format(R"([{},"jpeg","balanced"])", ITEM), foto_job()},
      {"array with the item as an array",
       R"([["0b6f9f2e-3c1d-4e8a-9b7f-2a1c3d4e5f60","C:\\in\\foto.heic","foto.heic","heic","image",false,2048],"jpeg","balanced"])",
       foto_job()},
      {"unknown keys of any shape skipped",
       R"({"thumb":{"deep":[1,{"x":null}]},"item":{"thumb":"t.png","id":"0b6f9f2e-3c1d-4e8a-9b7f-2a1c3d4e5f60","path":"C:\\in\\foto.heic","name":"foto.heic","ext":"heic","kind":"image","isVideo":false,"sizeBytes":2048,"ID":5},"targetFormat":"jpeg","preset":"balanced","extra":1e3})",
       foto_job()},
      {"preset as a one-key map", with_item(R"("targetFormat":"png","preset":{"lossless":null})"),
       foto_job("png", Preset::Lossless)},
      {"kind as a one-key map",
       R"({"item":{"id":"v","path":"/m/clip.mkv","name":"clip.mkv","ext":"","kind":{"audio":null},"isVideo":true,"sizeBytes":0},"targetFormat":"mp3","preset":"compact"})",
       JobSpec{video, engine::find_target_format("mp3"), Preset::Compact}},
      {"largest size",
       R"({"item":{"id":"0b6f9f2e-3c1d-4e8a-9b7f-2a1c3d4e5f60","path":"C:\\in\\foto.heic","name":"foto.heic","ext":"heic","kind":"image","isVideo":false,"sizeBytes":18446744073709551615},"targetFormat":"jpeg","preset":"balanced"})",
       JobSpec{largest, engine::find_target_format("jpeg"), Preset::Balanced}},
  };
  for (const auto& c : cases) {
    auto job = read_job_spec(parsed(c.text));
    // Leaves the test at the first refused row, because the next line dereferences the result. A
    // mere mismatch there lets the remaining rows run.
    ASSERT_TRUE(job.has_value()) << c.name << ": " << job.error().message;
    EXPECT_EQ(*job, c.expected) << c.name;
  }
}

TEST(ReadJobSpec, RefusesWithTheExactMessage) {
  // A job whose item has every field, with one value replaced or some fields left out.
  auto job_with_item = [](std::string_view field, std::string_view replacement,
                          std::initializer_list<std::string_view> dropped = {}) {
    // Values are raw JSON, so strings carry their own quotes and a replacement such as `12.0`
    // reaches the parser exactly as typed.
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"id", R"("i")"}, {"path", R"("/p")"}, {"name", R"("n")"}, {"ext", R"("e")"},
        {"kind", R"("image")"}, {"isVideo", "false"}, {"sizeBytes", "1"}};
    std::string item;
    for (const auto& [key, value] : fields) {
      if (std::find(dropped.begin(), dropped.end(), key) != dropped.end()) continue;
      // The comma depends on what has been written so far, not on the position in the table. With
      // `id` dropped, the text starts at `"path"` with no stray comma in front.
      item += fmt::format("{}\"{}\":{}", item.empty() ? "" : ",", key, key == field ? replacement : value);
    }
    // Target and preset are valid here, so the refusal can come from nothing but the item.
    return fmt::format(R"({{"item":{{{}}},"targetFormat":"png","preset":"lossless"}})", item);
  };
  // The empty field name equals no key, so nothing is replaced and the listed fields are just left
  // out.
  auto item_without = [&](std::initializer_list<std::string_view> dropped) { return job_with_item("", "", dropped); };
  auto item_with = [&](std::string_view field, std::string_view value) { return job_with_item(field, value); };
  auto with_preset = [](std::string_view value) { return with_item(fmt::format(R"("targetFormat":"png","preset":{})", value)); };
  struct Case {
    // Owns its text because many rows are built by `fmt::format`, whose temporary result would be
    // gone before the loop ran. The messages are literals, so a view is enough for them.
    std::string text;
    std::string_view message;
  };
  // Each row pins which error wins, and reading stops at the first. A second `id` is reported
  // although `name` is missing too, since missing fields are judged after the last key. Among
  // missing fields the first in field order is named: dropping `sizeBytes` and `ext` reports
  // `ext`. An item without `id` is refused before a later `"targetFormat":5` is looked at. For
  // sizes, `12.0` and `1e3` are a wrong type despite being whole numbers, while -1 and 2^64 are
  // integers out of range, hence `invalid value`. Numbers are quoted as they were typed.
  const Case cases[] = {
      // array forms
      {fmt::format(R"([{},"jpeg"])", ITEM), "invalid length 2, expected struct JobSpec with 3 elements"},
      {fmt::format(R"([{},"jpeg","balanced","x"])", ITEM), "invalid length 4, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct JobSpec with 3 elements"},
      {R"([["i","/p","n","e","image",false],"png","lossless"])",
       "invalid length 6, expected struct MediaItem with 7 elements"},
      {R"([["i","/p","n","e","image",false,1,2],"png","lossless"])",
       "invalid length 8, expected fewer elements in array"},
      {R"([["i","/p","n","e","image",false,1],"png",7,"extra"])",
       "invalid type: integer `7`, expected string or map"},  // elements are read before the length is judged
      // other values in the place of a record
      {"null", "invalid type: null, expected struct JobSpec"},
      {R"("jpeg")", "invalid type: string \"jpeg\", expected struct JobSpec"},
      {"3", "invalid type: integer `3`, expected struct JobSpec"},
      {R"({"item":true,"targetFormat":"png","preset":"lossless"})", "invalid type: boolean `true`, expected struct MediaItem"},
      // keys
      {R"({"item":{"id":"a","path":"/p","id":"b"},"targetFormat":"png","preset":"lossless"})", "duplicate field `id`"},
      {with_item(R"("targetFormat":"png","preset":"lossless","preset":"compact")"), "duplicate field `preset`"},
      {item_without({"sizeBytes"}), "missing field `sizeBytes`"},
      {item_without({"sizeBytes", "ext"}), "missing field `ext`"},
      {item_without({"kind", "id"}), "missing field `id`"},
      {R"({"item":{"ID":"i","path":"/p","name":"n","ext":"e","kind":"image","is_video":false,"sizeBytes":1},"targetFormat":"png","preset":"lossless"})",
       "missing field `id`"},
      {with_item(R"("target_format":"png","preset":"lossless")"), "missing field `targetFormat`"},
      {"{}", "missing field `item`"},
      // enumerations
      {with_preset(R"("Lossless")"), "unknown variant `Lossless`, expected one of `lossless`, `balanced`, `compact`"},
      {with_preset(R"({"lossless":1})"), "invalid type: integer `1`, expected null"},
      {with_preset(R"({"lossless":{}})"), "invalid type: map, expected null"},
      {with_preset(R"({"lossless":null,"compact":null})"), "invalid value: map, expected map with a single key"},
      {with_preset(R"({"lossless":null,"lossless":null})"), "invalid value: map, expected map with a single key"},
      {with_preset("{}"), "invalid value: map, expected map with a single key"},
      {with_preset(R"({"Compact":null})"), "unknown variant `Compact`, expected one of `lossless`, `balanced`, `compact`"},
      {with_preset("1"), "invalid type: integer `1`, expected string or map"},
      {with_preset("null"), "invalid type: null, expected string or map"},
      {with_preset(R"(["lossless"])"), "invalid type: sequence, expected string or map"},
      {item_with("kind", R"("video")"), "unknown variant `video`, expected `image` or `audio`"},
      // values
      {item_with("sizeBytes", "12.0"), "invalid type: floating point `12.0`, expected u64"},
      {item_with("sizeBytes", "1e3"), "invalid type: floating point `1e3`, expected u64"},
      {item_with("sizeBytes", "-1"), "invalid value: integer `-1`, expected u64"},
      {item_with("sizeBytes", "18446744073709551616"), "invalid value: integer `18446744073709551616`, expected u64"},
      {item_with("sizeBytes", "null"), "invalid type: null, expected u64"},
      {item_with("sizeBytes", R"("12")"), "invalid type: string \"12\", expected u64"},
      {item_with("isVideo", "null"), "invalid type: null, expected a boolean"},
      {item_with("isVideo", "0"), "invalid type: integer `0`, expected a boolean"},
      {item_with("isVideo", "1"), "invalid type: integer `1`, expected a boolean"},
      {item_with("isVideo", R"("true")"), "invalid type: string \"true\", expected a boolean"},
      {item_with("id", "null"), "invalid type: null, expected a string"},
      {R"({"item":{"id":7},"targetFormat":"png","preset":"lossless"})", "invalid type: integer `7`, expected a string"},
      {R"({"item":{"path":["/p"]},"targetFormat":"png","preset":"lossless"})", "invalid type: sequence, expected a path string"},
      {with_item(R"("targetFormat":null,"preset":"lossless")"), "invalid type: null, expected a string"},
      // a target is one of the rows, compared byte for byte
      {with_item(R"("targetFormat":"JPEG ","preset":"balanced")"),
       "unknown target format `JPEG `, expected one of `png`, `webp`, `jpeg`, `tiff`, `webm`, `mp3`, `wav`, `flac`, "
       "`aac`, `m4a`, `ogg`"},
      {with_item(R"("targetFormat":"","preset":"balanced")"),
       "unknown target format ``, expected one of `png`, `webp`, `jpeg`, `tiff`, `webm`, `mp3`, `wav`, `flac`, "
       "`aac`, `m4a`, `ogg`"},
      {R"({"item":{"name":"n"},"targetFormat":5})", "missing field `id`"},
      {R"({"item":{"name":{"a":1}}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto job = read_job_spec(parsed(c.text));
    // The input is streamed because the rows have no names; without it a failure would not tell
    // which row was accepted.
    ASSERT_FALSE(job.has_value()) << c.text;
    EXPECT_EQ(job.error().message, c.message) << c.text;
  }
}

TEST(ReadJobSpec, WrongStringIsQuotedInTheMessage) {
  // Once parsed, the string holds bare quotes, one backslash and a real line break. The message
  // must escape them again, so it comes out the same as the JSON text and stays on a single line.
  auto job = read_job_spec(parsed(R"("say \"hi\"\\\n")"));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().message, R"(invalid type: string "say \"hi\"\\\n", expected struct JobSpec)");
}

TEST(ReadJobList, ArraysOnlyEmptyAccepted) {
  EXPECT_EQ(read_job_list(parsed("[]")), std::vector<JobSpec>{});
  // `{0}` is numbered because the same item is inserted twice. The first job is in array form and
  // the second in object form, so the form is chosen per element, not per list.
  auto two = read_job_list(parsed(fmt::format(R"([[{0},"png","lossless"],{{"item":{0},"targetFormat":"jpeg","preset":"balanced"}}])", ITEM)));
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_EQ(*two, (std::vector<JobSpec>{foto_job("png", Preset::Lossless), foto_job()}));
  EXPECT_EQ(read_job_list(parsed("{}")).error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(read_job_list(parsed("null")).error().message, "invalid type: null, expected a sequence");
  // One bad element refuses the whole list, even after a good one, and the message does not give
  // its position.
  EXPECT_EQ(read_job_list(parsed(fmt::format(R"([[{},"png","lossless"],5])", ITEM))).error().message,
            "invalid type: integer `5`, expected struct JobSpec");
}

TEST(ReadConvertRequest, ObjectAndArrayForms) {
  // The thread profile is plain text at this stage: `Balanced` is kept with its capital, whereas a
  // capital in the conflict policy is refused below.
  ConvertRequest expected{{foto_job()}, "C:\\Salida", ConflictPolicy::Skip, "Balanced"};
  auto job = fmt::format(R"({{"item":{},"targetFormat":"jpeg","preset":"balanced"}})", ITEM);
  struct Case {
    std::string text;
    std::string_view message;  // empty: accepted as `expected`
  };
  // The two accepted rows must give the same request, one as an object and one as an array with
  // the policy in map form. The others show that errors inside the request follow the rules for
  // jobs: a short array reports its length, and an absent key is named.
  const Case cases[] = {
      {fmt::format(R"({{"jobs":[{}],"outputDir":"C:\\Salida","conflictPolicy":"skip","threadProfile":"Balanced"}})", job), ""},
      {fmt::format(R"([[{}],"C:\\Salida",{{"skip":null}},"Balanced"])", job), ""},
      {fmt::format(R"([[{}],"C:\\Salida","skip"])", job), "invalid length 3, expected struct ConvertRequest with 4 elements"},
      {R"({"jobs":[],"outputDir":"/o","conflictPolicy":"Rename","threadProfile":""})",
       "unknown variant `Rename`, expected one of `rename`, `overwrite`, `skip`"},
      {R"({"jobs":[],"outputDir":"/o","conflictPolicy":"rename"})", "missing field `threadProfile`"},
      {R"({"jobs":{},"outputDir":"/o","conflictPolicy":"rename","threadProfile":""})", "invalid type: map, expected a sequence"},
      {R"({"jobs":[],"outputDir":null,"conflictPolicy":"rename","threadProfile":""})", "invalid type: null, expected a path string"},
      {"5", "invalid type: integer `5`, expected struct ConvertRequest"},
  };
  for (const auto& c : cases) {
    auto request = read_convert_request(parsed(c.text));
    if (c.message.empty()) {
      ASSERT_TRUE(request.has_value()) << c.text << ": " << request.error().message;
      EXPECT_EQ(*request, expected);
    } else {
      ASSERT_FALSE(request.has_value()) << c.text;
      EXPECT_EQ(request.error().message, c.message);
    }
  }
  // Empty is not missing: no jobs, an empty folder and an empty profile all pass the reader, while
  // a null folder is refused above. Code that needs a non-empty value has to check it after
  // reading.
  auto empty = read_convert_request(parsed(R"({"jobs":[],"outputDir":"","conflictPolicy":"overwrite","threadProfile":""})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (ConvertRequest{{}, "", ConflictPolicy::Overwrite, ""}));
}

// ---- command arguments ----

TEST(CommandArguments, CheckConflictsReadsJobsThenOutputDir) {
  struct Case {
    std::string_view arguments;
    std::string_view key;  // empty: accepted
    std::string_view message;
  };
  // Arguments are read in order, so when both are 5 the error names `jobs`. An array in place of
  // the argument object is also reported under `jobs`, the first argument asked for. Wording
  // separates the levels: an argument is a `missing required key` or `duplicate argument`, a
  // record member a `missing field` or `duplicate field`. Extra arguments are ignored.
  const Case cases[] = {
      {R"({"jobs":[],"outputDir":"/salida","other":[1,2]})", "", ""},
      {R"({"jobs":[]})", "outputDir", "missing required key `outputDir`"},
      {R"({"outputDir":"/salida"})", "jobs", "missing required key `jobs`"},
      {R"({"jobs":5,"outputDir":5})", "jobs", "invalid type: integer `5`, expected a sequence"},
      {R"({"jobs":[],"outputDir":5})", "outputDir", "invalid type: integer `5`, expected a path string"},
      {R"({"Jobs":[],"outputDir":"/salida"})", "jobs", "missing required key `jobs`"},
      {R"({"jobs":[],"jobs":[],"outputDir":"/salida"})", "jobs", "duplicate argument `jobs`"},
      {R"([[],"/salida"])", "jobs", "invalid type: sequence, expected a map of arguments"},
  };
  for (const auto& c : cases) {
    auto read = read_check_conflicts_arguments(c.arguments);
    if (c.key.empty()) {
      ASSERT_TRUE(read.has_value()) << c.arguments << ": " << read.error().text();
      EXPECT_TRUE(read->jobs.empty());
      EXPECT_EQ(read->outputDir, "/salida");
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.arguments;
    // Compares the three parts, key, command and message, separately; `text()` joins them into the
    // sentence checked below.
    EXPECT_EQ(read.error(), (ArgumentError{std::string(c.key), "check_conflicts", std::string(c.message)})) << c.arguments;
  }
  EXPECT_EQ(read_check_conflicts_arguments(R"({"jobs":[]})").error().text(),
            "invalid args `outputDir` for command `check_conflicts`: missing required key `outputDir`");
}

TEST(CommandArguments, CheckConflictsCarriesTheRecordMessage) {
  // The fault lies two levels down, in an item inside a job, yet the error names just the argument
  // `jobs` and passes the inner message through unchanged.
  auto read = read_check_conflicts_arguments(R"({"jobs":[{"item":{"id":"a","id":"b"}}],"outputDir":"/o"})");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "invalid args `jobs` for command `check_conflicts`: duplicate field `id`");
}

TEST(CommandArguments, ArgumentsThatAreNotAnObjectNameTheArgument) {
  // Wrapping valid arguments in an array does not help: the outer value has to be the object
  // itself.
  auto read = read_check_conflicts_arguments(R"([{"jobs":[],"outputDir":"/o"}])");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (ArgumentError{"jobs", "check_conflicts", "invalid type: sequence, expected a map of arguments"}));
}

TEST(CommandArguments, ScanPaths) {
  // Windows and POSIX forms, a non-ASCII name and an empty path are all taken as they are; the
  // reader does not check that a path exists or suits the platform.
  auto read = read_scan_paths_arguments(R"({"paths":["C:\\in\\foto.heic","/m/año",""]})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, (std::vector<std::filesystem::path>{"C:\\in\\foto.heic", "/m/año", ""}));
  EXPECT_EQ(read_scan_paths_arguments(R"({"paths":[]})"), std::vector<std::filesystem::path>{});
  EXPECT_EQ(read_scan_paths_arguments(R"({"paths":["a",1]})").error().text(),
            "invalid args `paths` for command `scan_paths`: invalid type: integer `1`, expected a path string");
  EXPECT_EQ(read_scan_paths_arguments(R"({"paths":"a"})").error().text(),
            "invalid args `paths` for command `scan_paths`: invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(read_scan_paths_arguments("{}").error().text(),
            "invalid args `paths` for command `scan_paths`: missing required key `paths`");
  // The JSON escape becomes a real NUL during parsing and is refused after that. System calls end
  // a path at NUL, so this one would otherwise be used as `/fotos`. The message shows the NUL
  // escaped again.
  EXPECT_EQ(read_scan_paths_arguments(R"({"paths":["/fotos\u0000/../etc"]})").error().text(),
            "invalid args `paths` for command `scan_paths`: invalid value: string \"/fotos\\u0000/../etc\", "
            "expected a path without NUL characters");
}

TEST(CommandArguments, StartConversionRequestAndChannel) {
  // Both arguments sit in one object, and the two reads below each pick out their own key and
  // leave the other alone. The job uses the array form inside an object request.
  std::string arguments = fmt::format(
      R"({{"request":{{"jobs":[[{},"jpeg","balanced"]],"outputDir":"/o","conflictPolicy":"rename","threadProfile":"turbo"}},"onEvent":"__CHANNEL__:7"}})",
      ITEM);
  auto request = read_start_conversion_request(arguments);
  ASSERT_TRUE(request.has_value()) << request.error().text();
  EXPECT_EQ(*request, (ConvertRequest{{foto_job()}, "/o", ConflictPolicy::Rename, "turbo"}));
  // The channel argument comes back as the full text, prefix included; `read_text` does not take
  // the number out of it.
  EXPECT_EQ(read_argument(arguments, "start_conversion", "onEvent", read_text), "__CHANNEL__:7");
  EXPECT_EQ(read_argument(R"({"onEvent":7})", "start_conversion", "onEvent", read_text).error().text(),
            "invalid args `onEvent` for command `start_conversion`: invalid type: integer `7`, expected a string");
  // `jobs` is present, so the first absent field, `outputDir`, is named. The next check has no
  // `request` at all and gets the wording for arguments instead.
  EXPECT_EQ(read_start_conversion_request(R"({"request":{"jobs":[]}})").error().text(),
            "invalid args `request` for command `start_conversion`: missing field `outputDir`");
  EXPECT_EQ(read_start_conversion_request(R"({"onEvent":"__CHANNEL__:7"})").error().text(),
            "invalid args `request` for command `start_conversion`: missing required key `request`");
}

// ---- writing ----

TEST(WriteAnswers, ByteExact) {
  ScanResult scan{{foto(), MediaItem{"v", "/música/clip.mkv", "clip.mkv", "", MediaKind::Audio, true, 18446744073709551615u}},
                  {RejectedItem{"notas.txt", "No es imagen, audio ni video"}}};
  // Fixes key order, the absence of spaces, unescaped `ú` and the largest size written as plain
  // digits. Empty strings are written, not left out.
  EXPECT_EQ(write_scan_result(scan),
            R"({"items":[{"id":"0b6f9f2e-3c1d-4e8a-9b7f-2a1c3d4e5f60","path":"C:\\in\\foto.heic","name":"foto.heic",)"
            R"("ext":"heic","kind":"image","isVideo":false,"sizeBytes":2048},)"
            R"({"id":"v","path":"/música/clip.mkv","name":"clip.mkv","ext":"","kind":"audio","isVideo":true,)"
            R"("sizeBytes":18446744073709551615}],"rejected":[{"name":"notas.txt","reason":"No es imagen, audio ni video"}]})");
  // Empty lists still appear as `[]`, so a consumer can rely on both keys being there.
  EXPECT_EQ(write_scan_result({}), R"({"items":[],"rejected":[]})");
  EXPECT_EQ(write_conflict_list({}), "[]");
  // Two items that clash with the same existing file give two entries; they are not merged by
  // path.
  EXPECT_EQ(write_conflict_list({{"a", "C:\\Salida\\foto.jpg"}, {"b", "C:\\Salida\\foto.jpg"}}),
            R"([{"itemId":"a","existingPath":"C:\\Salida\\foto.jpg"},{"itemId":"b","existingPath":"C:\\Salida\\foto.jpg"}])");
  EXPECT_EQ(write_system_info({8, 7, "/home/ana/Escritorio/Archivos Convertidos"}),
            R"({"cpuCores":8,"defaultThreads":7,"defaultOutputDir":"/home/ana/Escritorio/Archivos Convertidos"})");
  // Zero cores and a relative folder are written as given, with no correction by the writer.
  EXPECT_EQ(write_system_info({0, 1, "Archivos Convertidos"}),
            R"({"cpuCores":0,"defaultThreads":1,"defaultOutputDir":"Archivos Convertidos"})");
}

TEST(WriteAnswers, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string_view written;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Salida", R"("C:\\Salida")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {" /\x7f", "\" /\x7f\""},
      {"Falló, dañado 日本 😀 \u2028", "\"Falló, dañado 日本 😀 \u2028\""},
  };
  for (const auto& c : cases) {
    // Sends the text through `itemId`, a plain string field, and so tests escaping apart from the
    // handling of paths.
    EXPECT_EQ(write_conflict_list({{c.text, "/x"}}), fmt::format(R"([{{"itemId":{},"existingPath":"/x"}}])", c.written));
  }
}

TEST(WriteAnswers, PathNotValidUtf8FailsTheWholeAnswer) {
  // The byte 0xFF cannot occur anywhere in valid UTF-8, so this path has no exact JSON form.
  std::filesystem::path bad = "/in/foto\xFF.heic";
  MediaItem item = foto();
  item.path = bad;
  // The good item comes first on purpose: the result is still an error, not a shortened list.
  auto scan = write_scan_result({{foto(), item}, {}});
  ASSERT_FALSE(scan.has_value());
  // The message itself has to be valid UTF-8, so the bad byte is shown as U+FFFD while the rest of
  // the path stays readable.
  EXPECT_EQ(scan.error().message, "la ruta /in/foto\uFFFD.heic contiene caracteres no válidos");
  EXPECT_FALSE(write_conflict_list({{"a", "/ok"}, {"b", bad}}).has_value());
  EXPECT_FALSE(write_system_info({1, 1, bad}).has_value());
  // A text that is not UTF-8 cannot be written either.
  EXPECT_FALSE(write_scan_result({{}, {RejectedItem{"foto\xFF.txt", "x"}}}).has_value());
  // A rejected name made lossily is fine.
  EXPECT_TRUE(write_scan_result({{}, {RejectedItem{"foto\uFFFD.txt", "x"}}}).has_value());
}

TEST(WriteAnswers, MediaItemsRoundTrip) {
  // Picks values that escaping could damage: quotes, backslashes, controls, emoji and the largest
  // size. The last row has a NUL in its name and is still read back, because the ban on NUL
  // applies to paths and not to other text.
  const std::vector<MediaItem> items = {
      foto(),
      {"", "", "", "", MediaKind::Audio, true, 0},
      {"id \"q\"", "/tmp/a\\b/\x01\x1f\t\n.wav", "ñandú 😀", "wav", MediaKind::Audio, false, 18446744073709551615u},
      {"x", "/nul byte", std::string("nul\0\x7f", 5), "ü", MediaKind::Image, false, 1},
  };
  auto text = write_scan_result({items, {}});
  ASSERT_TRUE(text.has_value());
  JsonValue value = parsed(*text);
  // `items` is fetched by position as the first of two members, so this part depends on the
  // writer's key order.
  ASSERT_EQ(value.members().size(), 2u);
  const JsonValue& written = value.members()[0].value;
  // Has to be fatal: the loop indexes the parsed array by the size of the original list.
  ASSERT_EQ(written.elements().size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto read = read_media_item(written.elements()[i]);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, items[i]) << i;
  }
  // No file path holds a NUL; one sent back is refused rather than cut short.
  MediaItem with_nul = foto();
  // The length 9 counts the NUL; without it the string would end after `/nul` and the case would
  // test nothing.
  with_nul.path = std::string("/nul\0byte", 9);
  // Writing succeeds, since NUL has a JSON escape; the refusal comes from reading. This is the one
  // value here that is written but does not come back.
  auto nul_text = write_scan_result({{with_nul}, {}});
  ASSERT_TRUE(nul_text.has_value());
  EXPECT_FALSE(read_media_item(parsed(*nul_text).members()[0].value.elements()[0]).has_value());
}

}  // namespace
}  // namespace velmarind::commands
