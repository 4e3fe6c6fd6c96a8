#include "engine/probe.hpp"

#include <array>
#include <functional>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

namespace velmarind::engine {

namespace {

// nlohmann's lexer does the JSON syntax (escapes, UTF-8, numbers, nothing
// after the document); its SAX events become a flat token list that the
// record readers below pull from. A DOM would already have merged keys
// given twice, which must be refused here.
enum class TokenType : std::uint8_t {
  Null, Boolean, Unsigned, Negative, Float, String, Key, ObjectStart, ObjectEnd, ArrayStart, ArrayEnd, End,
};

struct Token {
  TokenType type = TokenType::End;
  std::string text;
  std::uint64_t number = 0;
};

class TokenCollector {
 public:
  using json = nlohmann::json;
  std::vector<Token> tokens;

  bool null() { return add(TokenType::Null); }
  bool boolean(bool) { return add(TokenType::Boolean); }
  // nlohmann reports every integer written with a minus sign here, -0 too.
  bool number_integer(json::number_integer_t) { return add(TokenType::Negative); }
  bool number_unsigned(json::number_unsigned_t value) {
    tokens.push_back({TokenType::Unsigned, {}, value});
    return true;
  }
  // A fraction, an exponent, or an integer beyond 64 bits.
  bool number_float(json::number_float_t, const json::string_t&) { return add(TokenType::Float); }
  bool string(json::string_t& value) { return add(TokenType::String, std::move(value)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return add(TokenType::ObjectStart); }
  bool key(json::string_t& value) { return add(TokenType::Key, std::move(value)); }
  bool end_object() { return add(TokenType::ObjectEnd); }
  bool start_array(std::size_t) { return add(TokenType::ArrayStart); }
  bool end_array() { return add(TokenType::ArrayEnd); }
  bool parse_error(std::size_t, const std::string& message, const nlohmann::detail::exception&) {
    error = message;
    return false;
  }

  std::string error;

 private:
  bool add(TokenType type, std::string text = {}) {
    tokens.push_back({type, std::move(text), 0});
    return true;
  }
};

class Reader;

// One field of a record: its key and how its value is read.
struct Field {
  std::string_view key;
  std::function<bool(Reader&)> read;
};

class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) { tokens_.push_back({}); }

  const std::string& error() const { return error_; }
  bool at_end() const { return tokens_[pos_].type == TokenType::End; }

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  bool read_text(std::optional<std::string>& out, std::string_view key) {
    Token& token = next();
    if (token.type == TokenType::Null) return true;  // null reads as absent
    if (token.type != TokenType::String) return fail(std::string(key) + ": text expected");
    out = std::move(token.text);
    return true;
  }

  template <typename Unsigned>
  bool read_integer(Unsigned& out, std::string_view key) {
    const Token& token = next();
    if (token.type != TokenType::Unsigned || token.number > std::numeric_limits<Unsigned>::max()) {
      return fail(std::string(key) + ": integer in range expected");
    }
    out = static_cast<Unsigned>(token.number);
    return true;
  }

  bool read_optional_u32(std::optional<std::uint32_t>& out, std::string_view key) {
    if (peek().type == TokenType::Null) {
      next();
      return true;
    }
    std::uint32_t value = 0;
    if (!read_integer(value, key)) return false;
    out = value;
    return true;
  }

  bool read_tags(ProbeTags& tags) {
    if (next().type != TokenType::ObjectStart) return fail("tags: object expected");
    for (;;) {
      Token& key = next();
      if (key.type == TokenType::ObjectEnd) return true;
      if (key.type != TokenType::Key) return fail("tags: unterminated");
      Token& value = next();
      if (value.type != TokenType::String) return fail("tags: text value expected");
      tags[std::move(key.text)] = std::move(value.text);  // a repeated tag keeps its later value
    }
  }

  // An array whose every element is read by `element`.
  bool read_array(std::string_view name, const std::function<bool(Reader&)>& element) {
    if (next().type != TokenType::ArrayStart) return fail(std::string(name) + ": array expected");
    while (peek().type != TokenType::ArrayEnd) {
      if (at_end()) return fail(std::string(name) + ": unterminated");
      if (!element(*this)) return false;
    }
    next();
    return true;
  }

  // A record as an object (keys in any order, unknown keys passed over) or as
  // an array of its field values in order, at least `least` of them.
  bool read_record(std::string_view name, std::span<const Field> fields, std::size_t least,
                   std::vector<bool>& seen) {
    seen.assign(fields.size(), false);
    const TokenType open = next().type;
    if (open == TokenType::ObjectStart) {
      for (;;) {
        const Token& key = next();
        if (key.type == TokenType::ObjectEnd) return true;
        if (key.type != TokenType::Key) return fail(std::string(name) + ": unterminated");
        std::size_t i = 0;
        while (i < fields.size() && fields[i].key != key.text) ++i;
        if (i == fields.size()) {
          skip_value();
          continue;
        }
        if (seen[i]) return fail(std::string(name) + ": key given twice: " + key.text);
        seen[i] = true;
        if (!fields[i].read(*this)) return false;
      }
    }
    if (open != TokenType::ArrayStart) return fail(std::string(name) + ": object or array expected");
    std::size_t count = 0;
    while (peek().type != TokenType::ArrayEnd) {
      if (count == fields.size()) return fail(std::string(name) + ": too many elements");
      seen[count] = true;
      if (!fields[count].read(*this)) return false;
      ++count;
    }
    next();
    if (count < least) return fail(std::string(name) + ": too few elements");
    return true;
  }

 private:
  Token& next() {
    Token& token = tokens_[pos_];
    if (token.type != TokenType::End) ++pos_;
    return token;
  }
  const Token& peek() const { return tokens_[pos_]; }

  // Passes over one well-formed value of any depth without recursing.
  void skip_value() {
    std::size_t depth = 0;
    do {
      switch (next().type) {
        case TokenType::ObjectStart:
        case TokenType::ArrayStart: ++depth; break;
        case TokenType::ObjectEnd:
        case TokenType::ArrayEnd: --depth; break;
        case TokenType::End: return;
        default: break;
      }
    } while (depth > 0);
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool read_pdisp(Reader& r, PDisp& disp) {
  const std::array<Field, 1> fields = {{
      {"attached_pic", [&](Reader& x) { return x.read_integer(disp.attached_pic, "attached_pic"); }},
  }};
  std::vector<bool> seen;
  return r.read_record("disposition", fields, 0, seen);
}

bool read_one_pstream(Reader& r, PStream& s) {
  auto text = [](std::optional<std::string>& out, std::string_view key) {
    return [&out, key](Reader& x) { return x.read_text(out, key); };
  };
  auto count = [](std::optional<std::uint32_t>& out, std::string_view key) {
    return [&out, key](Reader& x) { return x.read_optional_u32(out, key); };
  };
  const std::array<Field, 11> fields = {{
      {"index", [&](Reader& x) { return x.read_integer(s.index, "index"); }},
      {"codec_type", text(s.codec_type, "codec_type")},
      {"codec_name", text(s.codec_name, "codec_name")},
      {"sample_rate", text(s.sample_rate, "sample_rate")},
      {"channels", count(s.channels, "channels")},
      {"sample_fmt", text(s.sample_fmt, "sample_fmt")},
      {"bits_per_raw_sample", text(s.bits_per_raw_sample, "bits_per_raw_sample")},
      {"bits_per_sample", count(s.bits_per_sample, "bits_per_sample")},
      {"bit_rate", text(s.bit_rate, "bit_rate")},
      {"disposition", [&](Reader& x) { return read_pdisp(x, s.disposition); }},
      {"tags", [&](Reader& x) { return x.read_tags(s.tags); }},
  }};
  std::vector<bool> seen;
  if (!r.read_record("stream", fields, 9, seen)) return false;
  if (!seen[0]) return r.fail("stream: index missing");
  return true;
}

// The whole "streams" array.
bool read_pstream(Reader& r, std::vector<PStream>& streams) {
  return r.read_array("streams", [&](Reader& x) {
    PStream stream;
    if (!read_one_pstream(x, stream)) return false;
    streams.push_back(std::move(stream));
    return true;
  });
}

bool read_pformat(Reader& r, PFormat& format) {
  const std::array<Field, 2> fields = {{
      {"tags", [&](Reader& x) { return x.read_tags(format.tags); }},
      {"bit_rate", [&](Reader& x) { return x.read_text(format.bit_rate, "bit_rate"); }},
  }};
  std::vector<bool> seen;
  return r.read_record("format", fields, 2, seen);
}

bool read_probe(Reader& r, Probe& probe) {
  const std::array<Field, 2> fields = {{
      {"streams", [&](Reader& x) { return read_pstream(x, probe.streams); }},
      {"format", [&](Reader& x) { return read_pformat(x, probe.format); }},
  }};
  std::vector<bool> seen;
  return r.read_record("probe", fields, 0, seen);
}

}  // namespace

std::expected<Probe, std::string> parse_probe(std::string_view bytes) {
  // The lexer would pass over a byte-order mark, which is not whitespace.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the document");
  TokenCollector collector;
  if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &collector, nlohmann::json::input_format_t::json,
                                 true)) {
    return std::unexpected(collector.error.empty() ? std::string("not JSON") : collector.error);
  }
  Reader reader(std::move(collector.tokens));
  Probe probe;
  if (!read_probe(reader, probe)) return std::unexpected(reader.error());
  return probe;
}

}  // namespace velmarind::engine
