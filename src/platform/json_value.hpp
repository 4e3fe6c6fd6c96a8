#pragma once
// A parsed JSON value that keeps every object key in the order written,
// repeated keys included, so readers can refuse a key given twice; and a
// compact writer with the escaping the page expects.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarind::platform {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Unsigned,  // an integer from 0 to 2^64 - 1
    Negative,  // an integer from -2^63 to -1
    Float,     // any other number: a fraction, an exponent, or an integer out of range
    String,
    Array,
    Object,
  };

  JsonValue() = default;  // null
  static JsonValue boolean(bool value);
  static JsonValue unsigned_integer(std::uint64_t value);
  static JsonValue negative_integer(std::int64_t value);
  static JsonValue negative_zero();
  static JsonValue float_number(std::string written);
  static JsonValue string(std::string text);
  static JsonValue array();
  static JsonValue object();

  Kind kind() const { return kind_; }
  bool boolean_value() const { return boolean_; }
  // An Unsigned zero written "-0", which some readers refuse as an unsigned integer.
  bool minus_zero() const { return minus_zero_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  std::int64_t negative_value() const { return negative_; }
  // The decoded text of a string; the number as written for a float.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& elements() const { return elements_; }
  const std::vector<JsonMember>& members() const { return members_; }
  std::vector<JsonValue>& elements() { return elements_; }
  std::vector<JsonMember>& members() { return members_; }

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  bool minus_zero_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative_ = 0;
  std::string text_;
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Nesting deeper than this is refused, so a hostile text cannot exhaust the
// stack of whoever walks or destroys the value.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

struct JsonParseOptions {
  std::size_t max_depth = JSON_MAX_DEPTH;
  // What lies deeper than max_depth: refused, or checked as JSON and left
  // out of the value (for readers that pass over what they do not know).
  bool keep_deeper_out = false;
  // Sees every string value (not keys) as it is read, so a caller can pick
  // out values without walking the result again.
  std::function<void(const std::string&)> on_string;
};

// One complete JSON text (nothing but white space after it). The error is a
// message naming where the text went wrong. Nesting is counted while
// reading, before anything is built, so no depth reaches the stack.
std::expected<JsonValue, std::string> parse_json(std::string_view text, const JsonParseOptions& options = {});

// What a writer could not write: a path or text that is not valid UTF-8.
struct JsonWriteError {
  std::string message;
  friend bool operator==(const JsonWriteError&, const JsonWriteError&) = default;
};

// Builds compact JSON (no white space). Only the quotation mark, the
// backslash and the control characters 0 to 31 are escaped (\b \f \n \r \t,
// the others as \u00xx); everything else is written as UTF-8. The first text
// that is not valid UTF-8 makes the whole result an error.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t capacity = 128);
  // Writes into the storage of `buffer` (emptied first), so that a text
  // written on another thread can live in memory its reader's thread took.
  explicit JsonWriter(std::string&& buffer);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& path(const std::filesystem::path& path);
  // A path given as its bytes, for lists that hold no path objects.
  JsonWriter& path(std::string_view native);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& signed_integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  std::expected<std::string, JsonWriteError> finish() &&;

 private:
  void before_value();
  JsonWriter& valid_string(std::string_view text);  // known to be UTF-8

  std::string out_;
  std::vector<bool> has_element_;  // one per open container
  bool after_key_ = false;
  std::optional<JsonWriteError> error_;
};

// A parsed value as compact JSON again (the depth is the parser's, so the
// recursion is bounded).
std::string write_json(const JsonValue& value);

// The text as the content of a JSON string (without the quotation marks),
// escaped as the writer does; the text must be valid UTF-8.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace velmarind::platform
