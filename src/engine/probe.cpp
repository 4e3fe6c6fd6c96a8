/*
 * Turns ffprobe's JSON into a Probe by describing each record as a table of keys and read
 * functions. parse_probe makes a JSON tree of the text, then read_probe walks down through streams
 * and format with one Reader passed along. Reader::read_record matches a value against a table, in
 * object or array form, and the table's functions write straight into the record being filled. A
 * refusal stores its reason in the Reader and returns false, which each level passes upwards at
 * once; the half-filled Probe is then dropped.
 */
#include "engine/probe.hpp"

#include <array>
#include <functional>
#include <limits>
#include <span>

#include "platform/json_value.hpp"

namespace velmarind::engine {

namespace {

using platform::JsonMember;
using platform::JsonValue;
using Kind = JsonValue::Kind;

class Reader;

// One field of a record: its key and how its value is read.
struct Field {
  std::string_view key;
  // Returns false once the Reader holds a reason. What the function captures by reference must
  // outlive the read_record call that uses the table.
  std::function<bool(Reader&, const JsonValue&)> read;
};

class Reader {
 public:
  const std::string& error() const { return error_; }

  // Keeps the first reason, the one nearest the bad value, and returns false so that a check can
  // refuse in one statement.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  bool read_text(const JsonValue& value, std::optional<std::string>& out, std::string_view key) {
    if (value.kind() == Kind::Null) return true;  // null reads as absent
    if (value.kind() != Kind::String) return fail(std::string(key) + ": text expected");
    out = value.text();
    return true;
  }

  // Written as a plain unsigned integer: "-0" is refused like any minus sign.
  template <typename Unsigned>
  bool read_integer(const JsonValue& value, Unsigned& out, std::string_view key) {
    // The kind is tested first, so unsigned_value is asked only of an unsigned number. The limit
    // follows the target type: for a std::uint8_t 255 passes, and 256 is refused rather than cut
    // to 0.
    if (value.kind() != Kind::Unsigned || value.minus_zero() ||
        value.unsigned_value() > std::numeric_limits<Unsigned>::max()) {
      return fail(std::string(key) + ": integer in range expected");
    }
    out = static_cast<Unsigned>(value.unsigned_value());
    return true;
  }

  bool read_optional_u32(const JsonValue& value, std::optional<std::uint32_t>& out, std::string_view key) {
    // Null leaves `out` as it was, which is empty in a fresh record. A plain integer such as index
    // goes to read_integer directly, where null is refused.
    if (value.kind() == Kind::Null) return true;
    std::uint32_t number = 0;
    if (!read_integer(value, number, key)) return false;
    out = number;
    return true;
  }

  bool read_tags(const JsonValue& value, ProbeTags& tags) {
    if (value.kind() != Kind::Object) return fail("tags: object expected");
    for (const JsonMember& member : value.members()) {
      if (member.value.kind() != Kind::String) return fail("tags: text value expected");
      tags[member.key] = member.value.text();  // a repeated tag keeps its later value
    }
    return true;
  }

  // An array whose every element is read by `element`.
  bool read_array(const JsonValue& value, std::string_view name,
                  const std::function<bool(Reader&, const JsonValue&)>& element) {
    if (value.kind() != Kind::Array) return fail(std::string(name) + ": array expected");
    for (const JsonValue& item : value.elements()) {
      if (!element(*this, item)) return false;
    }
    return true;
  }

  // A record as an object (keys in any order, unknown keys passed over) or as
  // an array of its field values in order, at least `least` of them.
  bool read_record(const JsonValue& value, std::string_view name, std::span<const Field> fields, std::size_t least,
                   std::vector<bool>& seen) {
    // Positions in `seen` match those in `fields`, so a caller can ask afterwards whether a field
    // came. `least` binds the array form only: an object may leave out anything, so a required key
    // has to be checked through `seen`.
    seen.assign(fields.size(), false);
    if (value.kind() == Kind::Object) {
      for (const JsonMember& member : value.members()) {
        std::size_t i = 0;
        while (i < fields.size() && fields[i].key != member.key) ++i;
        // Passed over before the duplicate test, so an unknown key may repeat.
        if (i == fields.size()) continue;
        if (seen[i]) return fail(std::string(name) + ": key given twice: " + member.key);
        seen[i] = true;
        if (!fields[i].read(*this, member.value)) return false;
      }
      return true;
    }
    if (value.kind() != Kind::Array) return fail(std::string(name) + ": object or array expected");
    const auto& elements = value.elements();
    if (elements.size() > fields.size()) return fail(std::string(name) + ": too many elements");
    // Values are read before the count is judged, so a bad value in a short array is reported as
    // such and not as too few elements.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      seen[i] = true;
      if (!fields[i].read(*this, elements[i])) return false;
    }
    if (elements.size() < least) return fail(std::string(name) + ": too few elements");
    return true;
  }

 private:
  std::string error_;
};

bool read_pdisp(Reader& r, const JsonValue& value, PDisp& disp) {
  const std::array<Field, 1> fields = {{
      {"attached_pic", [&](Reader& x, const JsonValue& v) { return x.read_integer(v, disp.attached_pic, "attached_pic"); }},
  }};
  std::vector<bool> seen;
  return r.read_record(value, "disposition", fields, 0, seen);
}

bool read_one_pstream(Reader& r, const JsonValue& value, PStream& s) {
  auto text = [](std::optional<std::string>& out, std::string_view key) {
    return [&out, key](Reader& x, const JsonValue& v) { return x.read_text(v, out, key); };
  };
  auto count = [](std::optional<std::uint32_t>& out, std::string_view key) {
    return [&out, key](Reader& x, const JsonValue& v) { return x.read_optional_u32(v, out, key); };
  };
  // The order here is the array form's order, and `least` counts from its start: the first 9
  // fields, index to bit_rate, must be there. [0, "audio", "flac", "44100", 2, "s16", "16", 0,
  // null] is accepted, its null standing for an absent bit rate. A key inserted in the middle
  // would shift the meaning of later positions, and index has to stay first for the seen[0] check.
  const std::array<Field, 15> fields = {{
      {"index", [&](Reader& x, const JsonValue& v) { return x.read_integer(v, s.index, "index"); }},
      {"codec_type", text(s.codec_type, "codec_type")},
      {"codec_name", text(s.codec_name, "codec_name")},
      {"sample_rate", text(s.sample_rate, "sample_rate")},
      {"channels", count(s.channels, "channels")},
      {"sample_fmt", text(s.sample_fmt, "sample_fmt")},
      {"bits_per_raw_sample", text(s.bits_per_raw_sample, "bits_per_raw_sample")},
      {"bits_per_sample", count(s.bits_per_sample, "bits_per_sample")},
      {"bit_rate", text(s.bit_rate, "bit_rate")},
      {"disposition", [&](Reader& x, const JsonValue& v) { return read_pdisp(x, v, s.disposition); }},
      {"tags", [&](Reader& x, const JsonValue& v) { return x.read_tags(v, s.tags); }},
      {"channel_layout", text(s.channel_layout, "channel_layout")},
      {"width", count(s.width, "width")},
      {"height", count(s.height, "height")},
      {"pix_fmt", text(s.pix_fmt, "pix_fmt")},
  }};
  std::vector<bool> seen;
  if (!r.read_record(value, "stream", fields, 9, seen)) return false;
  if (!seen[0]) return r.fail("stream: index missing");
  return true;
}

// The whole "streams" array.
bool read_pstream(Reader& r, const JsonValue& value, std::vector<PStream>& streams) {
  return r.read_array(value, "streams", [&](Reader& x, const JsonValue& item) {
    // Built apart, so a stream joins the list only once it was read whole.
    PStream stream;
    if (!read_one_pstream(x, item, stream)) return false;
    streams.push_back(std::move(stream));
    return true;
  });
}

bool read_pformat(Reader& r, const JsonValue& value, PFormat& format) {
  const std::array<Field, 5> fields = {{
      {"tags", [&](Reader& x, const JsonValue& v) { return x.read_tags(v, format.tags); }},
      {"bit_rate", [&](Reader& x, const JsonValue& v) { return x.read_text(v, format.bit_rate, "bit_rate"); }},
      {"format_name", [&](Reader& x, const JsonValue& v) { return x.read_text(v, format.format_name, "format_name"); }},
      {"probe_score",
       [&](Reader& x, const JsonValue& v) { return x.read_optional_u32(v, format.probe_score, "probe_score"); }},
      {"duration", [&](Reader& x, const JsonValue& v) { return x.read_text(v, format.duration, "duration"); }},
  }};
  std::vector<bool> seen;
  // The array form needs tags and bit_rate; the three fields after them may be missing.
  return r.read_record(value, "format", fields, 2, seen);
}

bool read_probe(Reader& r, const JsonValue& value, Probe& probe) {
  const std::array<Field, 2> fields = {{
      {"streams", [&](Reader& x, const JsonValue& v) { return read_pstream(x, v, probe.streams); }},
      {"format", [&](Reader& x, const JsonValue& v) { return read_pformat(x, v, probe.format); }},
  }};
  std::vector<bool> seen;
  // An empty object or array is accepted and gives an empty Probe, so success does not tell a
  // caller that there is any stream.
  return r.read_record(value, "probe", fields, 0, seen);
}

}  // namespace

std::expected<Probe, std::string> parse_probe(std::string_view bytes) {
  // The lexer would pass over a byte-order mark, which is not whitespace.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the document");
  // Every record sits a few levels down; deeper values belong to unknown
  // keys, which only need to be well-formed.
  auto document = platform::parse_json(bytes, {.max_depth = platform::JSON_MAX_DEPTH, .keep_deeper_out = true, .on_string = {}});
  if (!document) return std::unexpected(std::move(document.error()));
  Reader reader;
  Probe probe;
  if (!read_probe(reader, *document, probe)) return std::unexpected(reader.error());
  return probe;
}

}  // namespace velmarind::engine
