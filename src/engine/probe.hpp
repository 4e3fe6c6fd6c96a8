#pragma once
// The records of ffprobe's JSON report on a file, read strictly: one model
// of its answer for every caller.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarind::engine {

using ProbeTags = std::map<std::string, std::string>;

struct PDisp {
  std::uint8_t attached_pic = 0;

  friend bool operator==(const PDisp&, const PDisp&) = default;
};

struct PStream {
  std::uint32_t index = 0;
  std::optional<std::string> codec_type;
  std::optional<std::string> codec_name;
  std::optional<std::string> sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> sample_fmt;
  std::optional<std::string> bits_per_raw_sample;
  std::optional<std::uint32_t> bits_per_sample;
  std::optional<std::string> bit_rate;
  PDisp disposition;
  ProbeTags tags;
  std::optional<std::string> channel_layout;  // ffmpeg's name; absent when the layout is unnamed
  // A picture stream's size and pixel format.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> pix_fmt;

  friend bool operator==(const PStream&, const PStream&) = default;
};

struct PFormat {
  ProbeTags tags;
  std::optional<std::string> bit_rate;
  std::optional<std::string> format_name;  // ffprobe's demuxer names, comma-separated
  std::optional<std::uint32_t> probe_score;  // how sure ffprobe is of the demuxer, 0 to 100
  std::optional<std::string> duration;       // seconds, as ffprobe writes them ("12.345000")

  friend bool operator==(const PFormat&, const PFormat&) = default;
};

struct Probe {
  std::vector<PStream> streams;
  PFormat format;

  friend bool operator==(const Probe&, const Probe&) = default;
};

// Reads ffprobe's whole standard output. Records may be objects or arrays in
// field order; a known key given twice, a value of the wrong kind, or
// anything after the document refuses the whole text. The error is a short
// reason for whoever debugs it; callers treat every refusal alike.
std::expected<Probe, std::string> parse_probe(std::string_view bytes);

}  // namespace velmarind::engine
