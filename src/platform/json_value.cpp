#include "platform/json_value.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace velmarind::platform {

JsonValue JsonValue::boolean(bool value) {
  JsonValue v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = value;
  return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t value) {
  JsonValue v;
  v.kind_ = Kind::Unsigned;
  v.unsigned_ = value;
  return v;
}

JsonValue JsonValue::negative_integer(std::int64_t value) {
  JsonValue v;
  v.kind_ = Kind::Negative;
  v.negative_ = value;
  return v;
}

JsonValue JsonValue::negative_zero() {
  JsonValue v = unsigned_integer(0);
  v.minus_zero_ = true;
  return v;
}

JsonValue JsonValue::float_number(std::string written) {
  JsonValue v;
  v.kind_ = Kind::Float;
  v.text_ = std::move(written);
  return v;
}

JsonValue JsonValue::string(std::string text) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::array() {
  JsonValue v;
  v.kind_ = Kind::Array;
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

namespace {

// Receives nlohmann's parse events and builds the value with an explicit
// stack; nlohmann's own json type would merge repeated keys.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  explicit TreeBuilder(const JsonParseOptions& options) : options_(options) {}

  bool null() { return add(JsonValue()); }
  bool boolean(bool value) { return add(JsonValue::boolean(value)); }
  bool number_integer(Json::number_integer_t value) {
    // Only "-0" arrives here without being negative.
    if (value == 0) return add(JsonValue::negative_zero());
    return add(JsonValue::negative_integer(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) { return add(JsonValue::unsigned_integer(value)); }
  bool number_float(Json::number_float_t, const Json::string_t& written) {
    return add(JsonValue::float_number(written));
  }
  bool string(Json::string_t& text) {
    if (left_out_ == 0 && options_.on_string) options_.on_string(text);
    return add(JsonValue::string(std::move(text)));
  }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonValue::object()); }
  bool key(Json::string_t& name) {
    if (left_out_ == 0) stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // what() starts with "[json.exception.parse_error.101] ", which says nothing to a reader.
    std::string_view message = error.what();
    if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != message.npos) {
      message.remove_prefix(end + 2);
    }
    return fail(std::string(message));
  }

  std::expected<JsonValue, std::string> result(bool parsed) && {
    if (!parsed || !root_) return std::unexpected(error_.empty() ? std::string("invalid JSON text") : error_);
    return std::move(*root_);
  }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
  };

  bool add(JsonValue value) {
    if (left_out_ > 0) return true;
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = stack_.back(); top.value.kind() == JsonValue::Kind::Array) {
      top.value.elements().push_back(std::move(value));
    } else {
      top.value.members().push_back(JsonMember{std::move(top.key), std::move(value)});
    }
    return true;
  }

  bool open(JsonValue container) {
    if (left_out_ > 0 || stack_.size() >= options_.max_depth) {
      if (!options_.keep_deeper_out) return fail(fmt::format("nesting deeper than {} levels", options_.max_depth));
      ++left_out_;
      return true;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    if (left_out_ > 0) {
      --left_out_;
      return true;
    }
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  const JsonParseOptions& options_;
  std::vector<Frame> stack_;
  std::size_t left_out_ = 0;  // containers open below max_depth
  std::optional<JsonValue> root_;
  std::string error_;
};

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text, const JsonParseOptions& options) {
  TreeBuilder builder(options);
  bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder).result(parsed);
}

namespace {

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101u;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;

// Whether any of the eight bytes is below 0x20, a quotation mark or a backslash.
bool needs_escape(std::uint64_t word) {
  const auto zero_byte = [](std::uint64_t x) { return (x - EVERY_BYTE) & ~x & HIGH_BITS; };
  const std::uint64_t control = (word - EVERY_BYTE * 0x20) & ~word & HIGH_BITS;
  return (control | zero_byte(word ^ (EVERY_BYTE * '"')) | zero_byte(word ^ (EVERY_BYTE * '\\'))) != 0;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Runs of characters that need no escape are copied whole; eight bytes
  // are looked at together while none of them needs one.
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::uint64_t word; i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), !needs_escape(word))) {
      i += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    plain = ++i;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

namespace {

void append_value(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Boolean: out += value.boolean_value() ? "true" : "false"; break;
    case JsonValue::Kind::Unsigned: out += std::to_string(value.unsigned_value()); break;
    case JsonValue::Kind::Negative: out += std::to_string(value.negative_value()); break;
    case JsonValue::Kind::Float: out += value.text(); break;
    case JsonValue::Kind::String:
      out += '"';
      append_json_escaped(out, value.text());
      out += '"';
      break;
    case JsonValue::Kind::Array: {
      out += '[';
      const char* separator = "";
      for (const JsonValue& element : value.elements()) {
        out += std::exchange(separator, ",");
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      const char* separator = "";
      for (const JsonMember& member : value.members()) {
        out += std::exchange(separator, ",");
        out += '"';
        append_json_escaped(out, member.key);
        out += "\":";
        append_value(out, member.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write_json(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

JsonWriter::JsonWriter(std::size_t capacity) { out_.reserve(capacity); }

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  if (!platform::is_valid_utf8(text)) {
    if (!error_) error_ = JsonWriteError{fmt::format("un texto contiene caracteres no válidos: {}", platform::lossy_utf8(text))};
    before_value();
    out_ += "\"\"";
    return *this;
  }
  return valid_string(text);
}

JsonWriter& JsonWriter::path(const std::filesystem::path& path) { return this->path(std::string_view(path.native())); }

JsonWriter& JsonWriter::path(std::string_view bytes) {
  if (platform::is_valid_utf8(bytes)) return valid_string(bytes);
  if (!error_) {
    error_ = JsonWriteError{fmt::format("la ruta {} contiene caracteres no válidos", platform::lossy_utf8(bytes))};
  }
  return valid_string(platform::lossy_utf8(bytes));
}

JsonWriter& JsonWriter::valid_string(std::string_view text) {
  before_value();
  out_ += '"';
  append_json_escaped(out_, text);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

std::expected<std::string, JsonWriteError> JsonWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace velmarind::platform
