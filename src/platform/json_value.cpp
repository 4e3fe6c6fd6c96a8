/*
 * Parses JSON text into JsonValue trees and turns values back into text, either from a finished
 * tree or call by call through a writer. The parser runs as one loop over the text: each value it
 * completes goes into the container on top of a stack, and a container goes into its parent when
 * it closes. The writer builds its text directly, with one flag for each open container to decide
 * where commas go. Both ways of writing share the escaping routine, and the parser and that
 * routine share one table of short escapes. Errors are kept rather than thrown: the first one
 * found is what the caller gets.
 */
#include "platform/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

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

// The parser passes only values below zero here; 0 and -0 are stored as Unsigned.
JsonValue JsonValue::negative_integer(std::int64_t value) {
  JsonValue v;
  v.kind_ = Kind::Negative;
  v.negative_ = value;
  return v;
}

// The kind stays Unsigned with the value 0, so minus_zero_ is all that tells -0 from 0.
JsonValue JsonValue::negative_zero() {
  JsonValue v = unsigned_integer(0);
  v.minus_zero_ = true;
  return v;
}

// Keeps the number's own spelling instead of a double, so that 1.50 is written back as 1.50 and no
// digit is lost to rounding. The text is not checked here; the parser has checked it before the
// call.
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

// The escapes written as a backslash and one letter, both ways: the letter,
// then the character it stands for.
constexpr std::pair<char, char> SHORT_ESCAPES[] = {
    {'"', '"'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
};

// Reads one JSON text (RFC 8259) with an explicit stack of open containers,
// so that no depth of the text reaches the call stack.
class Parser {
 public:
  // Both the text and the options are held by view or reference, so they must outlive the parser.
  Parser(std::string_view text, const JsonParseOptions& options) : text_(text), options_(options) {}

  std::expected<JsonValue, std::string> parse() {
    skip_space();
    // Each turn reads one value or opens one container. For [1,[]] the first turn opens the outer
    // array, the second reads 1 and passes the comma, and the third reads the empty array whole,
    // after which the inner loop closes the outer one and returns.
    for (;;) {
      if (!value()) return std::unexpected(std::move(error_));
      // A container was just opened and is not empty, so no comma or closing bracket can be due
      // yet: go straight to its first element.
      if (std::exchange(first_element_, false)) continue;
      // Close every container that ends here, then go on after a comma.
      for (;;) {
        skip_space();
        if (stack_.empty() && left_out_ == 0) {
          if (at_ < text_.size()) {
            fail_at("unexpected text after the JSON value");
            return std::unexpected(std::move(error_));
          }
          return std::move(*root_);
        }
        // Inside a left-out part the top of stack_ is the last container that was kept, not the
        // innermost one, so the kind must come from left_out_objects_.
        const bool in_object = left_out_ > 0 ? left_out_objects_.back() : stack_.back().value.kind() == Kind::Object;
        if (peek() == ',') {
          ++at_;
          skip_space();
          // After a comma an object needs a key, so {"a":1,} fails here with "expected a key". In
          // an array the next value() meets the bracket of [1,] and fails there.
          if (in_object && !key()) return std::unexpected(std::move(error_));
          break;
        }
        if (peek() == (in_object ? '}' : ']')) {
          ++at_;
          close();
          continue;
        }
        fail_at(in_object ? "expected ',' or '}'" : "expected ',' or ']'");
        return std::unexpected(std::move(error_));
      }
    }
  }

 private:
  using Kind = JsonValue::Kind;

  // An open container. In an object, `key` is the key read last, waiting for its value; it stays
  // here while a nested container is read, because that one has a frame of its own. Arrays leave
  // it empty.
  struct Frame {
    JsonValue value;
    std::string key;
  };

  // Gives NUL at the end of the text, which matches none of the characters the grammar looks for,
  // so callers can compare without a bounds check first.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool at_end() const { return at_ >= text_.size(); }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // The message names the line and column (1-based) of the byte at fault.
  bool fail_at(std::string_view what) {
    // The first error wins, since later ones would only follow from it. The result is false in
    // every case, so that a caller can fail and return in one statement.
    if (!error_.empty()) return false;
    std::size_t line = 1;
    std::size_t column = 1;
    // at_ can lie past the end, hence the limit. The position is counted only on failure, which
    // spares the normal path any line keeping, and columns count bytes, not characters.
    for (std::size_t i = 0; i < std::min(at_, text_.size()); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("syntax error at line {}, column {}: {}", line, column, what);
    return false;
  }

  // For errors that carry no position, such as the depth limit.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // One value; a container is opened and its first element (or its end) read.
  bool value() {
    if (at_end()) return fail_at("unexpected end of the text");
    switch (peek()) {
      case '{':
      case '[': {
        const bool object = peek() == '{';
        ++at_;
        if (!open(object)) return false;
        skip_space();
        if (peek() == (object ? '}' : ']')) {
          ++at_;
          close();
          return true;
        }
        // Its first element is read next, by the caller's loop.
        first_element_ = true;
        // An object's first key is read here because the main loop calls key() only after a comma.
        return !object || key();
      }
      case '"': {
        std::string text;
        if (!string(text)) return false;
        // Reports string values only: keys do not pass through here, and strings in a left-out
        // part are skipped.
        if (left_out_ == 0 && options_.on_string) options_.on_string(text);
        return add(JsonValue::string(std::move(text)));
      }
      case 't': return word("true") && add(JsonValue::boolean(true));
      case 'f': return word("false") && add(JsonValue::boolean(false));
      case 'n': return word("null") && add(JsonValue());
      // Whatever starts no other value ends up here, so a stray character is reported by number()
      // as an invalid literal.
      default: return number();
    }
  }

  // A key and its colon; the value follows.
  bool key() {
    if (peek() != '"') return fail_at("expected a key");
    std::string name;
    if (!string(name)) return false;
    skip_space();
    if (peek() != ':') return fail_at("expected ':'");
    ++at_;
    skip_space();
    // In a left-out part the key is still checked for syntax but dropped; storing it would
    // overwrite the pending key of the last container that was kept.
    if (left_out_ == 0) stack_.back().key = std::move(name);
    return true;
  }

  // Looks at no character after the word: in "truex" the literal is accepted and the main loop
  // then stumbles over the x.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return fail_at("invalid literal");
    at_ += w.size();
    return true;
  }

  // Checks the grammar by hand first, because from_chars is not bound to JSON's rules: it would
  // take 012, for example.
  bool number() {
    const std::size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    auto digit = [&] { return peek() >= '0' && peek() <= '9'; };
    if (!digit()) return fail_at("invalid literal");
    if (peek() == '0') {
      ++at_;
      if (digit()) return fail_at("a number cannot start with 0");
    } else {
      while (digit()) ++at_;
    }
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++at_;
      if (!digit()) return fail_at("expected a digit after '.'");
      while (digit()) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digit()) return fail_at("expected a digit in the exponent");
      while (digit()) ++at_;
    }
    const std::string_view written = text_.substr(start, at_ - start);
    if (integer) {
      const std::string_view digits = written.substr(negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // An integer too large for 64 bits fails this test and goes on as a float:
      // 18446744073709551615 is Unsigned, while 18446744073709551616 becomes a Float with its
      // digits kept.
      if (error == std::errc() && end == digits.data() + digits.size()) {
        if (!negative) return add(JsonValue::unsigned_integer(magnitude));
        if (magnitude == 0) return add(JsonValue::negative_zero());
        // 2^63 itself is allowed, as it is the magnitude of the smallest int64. The subtraction is
        // done unsigned, where it wraps, because negating that value as an int64 would overflow.
        if (magnitude <= std::uint64_t{1} << 63) {
          return add(JsonValue::negative_integer(static_cast<std::int64_t>(0 - magnitude)));
        }
      }
    }
    // The double serves only to test the range and is then dropped. 1e999 fails, and at_ goes back
    // so that the error names the start of the number.
    double number = 0;
    auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), number);
    if (error != std::errc() || end != written.data() + written.size()) {
      at_ = start;
      return fail_at("number out of range");
    }
    return add(JsonValue::float_number(std::string(written)));
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    if (at_ + 4 > text_.size()) return fail_at("incomplete \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(text_[at_ + i]);
      if (d < 0) return fail_at("invalid \\u escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    at_ += 4;
    return true;
  }

  // The caller must pass no surrogate. Example: 0xE9 takes two bytes, 0xC0 | 3 = 0xC3 and 0x80 |
  // 0x29 = 0xA9.
  static void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // A string from its opening quotation mark; the text must be UTF-8.
  bool string(std::string& out) {
    ++at_;
    // Start of the run not yet copied. flush() checks and appends the run up to at_, and `plain`
    // must be moved past each escape afterwards, or the escape's raw text would be copied too.
    // Cutting runs at a quotation mark or backslash splits no character, as UTF-8 uses such bytes
    // for nothing else.
    std::size_t plain = at_;
    auto flush = [&]() -> bool {
      const std::string_view run = text_.substr(plain, at_ - plain);
      if (!is_valid_utf8(run)) return fail_at("invalid UTF-8 in a string");
      out.append(run);
      return true;
    };
    for (;;) {
      if (at_end()) return fail_at("unterminated string");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        if (!flush()) return false;
        ++at_;
        return true;
      }
      if (c < 0x20) return fail_at("control character in a string");
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (!flush()) return false;
      ++at_;
      const char e = peek();
      ++at_;
      const auto* shorthand =
          std::ranges::find_if(SHORT_ESCAPES, [&](const auto& pair) { return pair.first == e; });
      // The slash is kept out of the table because the writer uses the same table and would then
      // escape every slash. For '/' the search finds nothing, so `shorthand` must not be
      // dereferenced.
      if (shorthand != std::end(SHORT_ESCAPES) || e == '/') {
        out += e == '/' ? '/' : shorthand->second;
        plain = at_;
        continue;
      }
      switch (e) {
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return fail_at("lone low surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(at_, 2) != "\\u") return fail_at("high surrogate without its low half");
            at_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at("high surrogate without its low half");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        // Steps back so that the error names the character after the backslash.
        default: --at_; return fail_at("invalid escape");
      }
      plain = at_;
    }
  }

  // With max_depth 2 and keep_deeper_out, [[[1]],2] gives [[],2]: the third array is still parsed,
  // but neither it nor its content is added. Once one container is left out, everything opened
  // inside it is too, whatever the size of stack_.
  bool open(bool object) {
    if (left_out_ > 0 || stack_.size() >= options_.max_depth) {
      if (!options_.keep_deeper_out) return fail(fmt::format("nesting deeper than {} levels", options_.max_depth));
      ++left_out_;
      left_out_objects_.push_back(object);
      return true;
    }
    stack_.push_back(Frame{object ? JsonValue::object() : JsonValue::array(), {}});
    return true;
  }

  void close() {
    if (left_out_ > 0) {
      --left_out_;
      left_out_objects_.pop_back();
      return;
    }
    // The value must be taken out and its frame popped before add(), which would otherwise put the
    // container into itself instead of its parent.
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done));
  }

  // Puts a finished value where it belongs: into the container on top, or into root_ when none is
  // open. Duplicate keys are not looked for; each member is appended in the order of the text.
  bool add(JsonValue value) {
    if (left_out_ > 0) return true;
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = stack_.back(); top.value.kind() == Kind::Array) {
      top.value.elements().push_back(std::move(value));
    } else {
      top.value.members().push_back(JsonMember{std::move(top.key), std::move(value)});
    }
    return true;
  }

  std::string_view text_;
  const JsonParseOptions& options_;
  std::size_t at_ = 0;
  std::vector<Frame> stack_;
  std::size_t left_out_ = 0;             // containers open below max_depth
  std::vector<bool> left_out_objects_;  // which of those are objects
  std::optional<JsonValue> root_;
  bool first_element_ = false;  // a container was opened and holds something
  std::string error_;
};

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text, const JsonParseOptions& options) {
  return Parser(text, options).parse();
}

namespace {

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101u;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;

// Whether any of the eight bytes is below 0x20, a quotation mark or a backslash.
bool needs_escape(std::uint64_t word) {
  // Subtracting 1 sets the high bit of a zero byte, and ~x discards bytes that had it set already.
  // XOR with a repeated character turns that character into zero, so the same test finds it.
  const auto zero_byte = [](std::uint64_t x) { return (x - EVERY_BYTE) & ~x & HIGH_BITS; };
  // The same idea for bytes below 0x20; bytes of 0x80 and more are masked out by ~word. A borrow
  // can mark a higher byte wrongly, but only when a lower byte was a true hit, so the yes or no
  // for the whole word is exact, in either byte order.
  const std::uint64_t control = (word - EVERY_BYTE * 0x20) & ~word & HIGH_BITS;
  return (control | zero_byte(word ^ (EVERY_BYTE * '"')) | zero_byte(word ^ (EVERY_BYTE * '\\'))) != 0;
}

}  // namespace

// Escapes only what JSON demands and does not check for UTF-8, so that is up to the caller. Other
// bytes, those of multi-byte characters included, pass unchanged.
void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Runs of characters that need no escape are copied whole; eight bytes
  // are looked at together while none of them needs one.
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // memcpy because the text need not be aligned for a 64-bit read. Fewer than eight remaining
    // bytes are left to the single steps below.
    if (std::uint64_t word; i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), !needs_escape(word))) {
      i += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    // Copies the run before the byte, then starts the next run just after it, so the byte itself
    // appears only in its escaped form.
    out.append(text.data() + plain, i - plain);
    plain = ++i;
    const auto* shorthand =
        std::ranges::find_if(SHORT_ESCAPES, [&](const auto& pair) { return pair.second == static_cast<char>(byte); });
    if (shorthand != std::end(SHORT_ESCAPES)) {
      out += '\\';
      out += shorthand->first;
    } else {
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

namespace {

// Calls itself for elements and members, so the depth of its calls follows the nesting of the
// value.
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
        // Empty before the first element and a comma before each later one, so none trails.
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

// Takes over the buffer for its storage; the old text in it is dropped.
JsonWriter::JsonWriter(std::string&& buffer) : out_(std::move(buffer)) { out_.clear(); }

// Must run before each value or key is written. A value after a key takes no comma, since the key
// already handled it; otherwise one is due when the container holds something. {"a":1,"b":2} gets
// its comma as "b" is written. Outside any container nothing is added.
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

// Needs a matching begin_object() still open, as it drops the innermost flag without checking
// which kind of container that was.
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

// Written as a string, so before_value() puts the comma before the key; after_key_ is set
// afterwards, for the value that follows.
JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  // An empty string takes the place of invalid text so that commas and nesting stay right and the
  // caller can go on writing; finish() then reports the error, of which the first is kept.
  if (!platform::is_valid_utf8(text)) {
    if (!error_) error_ = JsonWriteError{fmt::format("un texto contiene caracteres no válidos: {}", platform::lossy_utf8(text))};
    before_value();
    out_ += "\"\"";
    return *this;
  }
  return valid_string(text);
}

JsonWriter& JsonWriter::path(const std::filesystem::path& path) { return this->path(std::string_view(path.native())); }

// Unlike string(), this writes the lossy form of an invalid path, but the error is recorded all
// the same.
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
  // Room enough for any 64-bit value, the longest being 20 characters, so the error code of
  // to_chars need not be looked at.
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

// Callable only on an rvalue, since the text is moved out of the writer. A recorded error takes
// precedence over the text; whether every container was ended is not checked here, so the caller
// must see to that.
std::expected<std::string, JsonWriteError> JsonWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace velmarind::platform
