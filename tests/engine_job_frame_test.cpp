/*
 * Runs convert_job, mostly with a converter double plugged in through EngineSeams, and judges it
 * by the returned value, the files left in the output folder and the claimed names. The fixture
 * holds one claims table, one engine state, a source folder and an output folder, so jobs within a
 * test compete for names as jobs of one run do. Table tests clear the claims and make a new output
 * folder for each row, or names from an earlier row would shift the next row's numbering. The
 * double writes through the open file it is handed, while the code under test picks the name,
 * moves the finished file there and cleans up after failures.
 */
#include "engine/convert_job.hpp"
#include "engine/target_format.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/output_names.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

using raster::SourceKind;
using velmarind::testing::list_names;
using velmarind::testing::read_bytes;
using velmarind::testing::TempDir;

// The eight bytes at the front are the PNG signature, which is enough for the job to recognise the
// content whatever the file is called.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
// The space after \xE0 ends the escape; a hex digit there would be read as part of it.
const std::string JPEG_BYTES = "\xFF\xD8\xFF\xE0 jpeg body";
// The explicit length of 16 keeps the zero bytes, which would otherwise end the literal after
// \x04. With the nine bytes of body the sample is 25 bytes long, the size the recompression test
// counts from.
const std::string WEBP_BYTES = std::string("RIFF\x04\0\0\0WEBPVP8 ", 16) + "webp body";

// Leaves sizeBytes unset, so a test that depends on the source size in the job sets it itself.
JobSpec image_job(const fs::path& source, std::string target, Preset preset = Preset::Balanced) {
  JobSpec job;
  job.item.path = source;
  job.item.name = source.filename();
  // extension() includes its dot, hence substr(1). Without an extension, as for ".hidden", the
  // string is empty and substr(1) would throw, so the cut starts at 0 there.
  job.item.ext = platform::lower_case_full(source.extension().string().substr(source.has_extension() ? 1 : 0));
  job.item.kind = MediaKind::Image;
  job.targetFormat = engine::find_target_format(target);
  job.preset = preset;
  return job;
}

// A converter double that records how it was called and answers as told.
struct FakeConverter {
  std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  std::vector<std::string> notes;
  // When set, it is returned after write_before_failing has been honoured but before any of
  // `bytes` is written.
  std::optional<ConversionError> error;
  bool throws = false;
  bool runs_out_of_memory = false;
  // Written by path and not through the open file, just before the failure flags are looked at, so
  // a job that fails still has something on disk to clean up.
  std::optional<fs::path> write_before_failing;  // leaves a half-written file behind
  int calls = 0;
  std::optional<SourceKind> kind_seen;
  std::string target_seen;

  EngineSeams seams() {
    EngineSeams s;
    // The lambda holds `this`, so the double must outlive each call made through the seams. A
    // temporary, as in FakeConverter{}.seams(), lives until the end of the full expression, which
    // covers a convert_job call written in the same statement.
    s.convert_image = [this](const fs::path&, SourceKind kind, const TargetFormat& target, Preset,
                             const platform::File& out) -> std::expected<raster::EncodedImage, ConversionError> {
      ++calls;
      kind_seen = kind;
      target_seen = target.name;
      // This comes before the throws and the error return; placed after them it would never run in
      // the cases that need a leftover file.
      if (write_before_failing) velmarind::testing::TempDir::write_at(*write_before_failing, "half");
      if (throws) throw std::runtime_error("decoder blew up");
      if (runs_out_of_memory) throw std::bad_alloc();
      if (error) return std::unexpected(*error);
      // The output goes to the file the job already opened. The double never learns the output's
      // final name, and a failed write comes back as an Io error.
      if (auto written = out.write_all(bytes); !written) return std::unexpected(ConversionError::io(written.error()));
      return raster::EncodedImage{bytes.size(), notes};
    };
    return s;
  }
};

// GoogleTest builds a new fixture for each test, so claims and folders do not leak between tests;
// inside a test they last until cleared.
class JobFrame : public ::testing::Test {
 protected:
  ClaimedOutputPaths claims;
  EngineState engine;
  TempDir src;
  TempDir out;
};


// Each row sets up files on disk and names claimed by earlier jobs, then runs one job. The two
// count differently: under Skip a file at foto.png skips the job, while a mere claim on FOTO.png,
// matched without regard to case, sends it to foto_1.png. Under Overwrite with foto.png claimed
// and foto_1.png on disk, the job passes both and takes foto_2.png, because replacing is limited
// to the plain name.
TEST_F(JobFrame, ReservesNamesUnderEachPolicy) {
  const struct {
    const char* what;
    std::vector<std::string> existing;
    ConflictPolicy policy;
    std::vector<std::string> claimed_before;  // by earlier jobs of the run
    std::string source;
    std::string target;
    std::optional<std::string> output;  // none: skipped
  } cases[] = {
      {"rename numbers past taken names", {"foto.jpg", "foto_1.jpg"}, ConflictPolicy::Rename, {}, "foto.heic", "jpeg", "foto_2.jpg"},
      {"rename takes the plain name when free", {}, ConflictPolicy::Rename, {}, "foto.heic", "jpeg", "foto.jpg"},
      {"rename passes a claimed numbered name", {"foto.png"}, ConflictPolicy::Rename, {"foto_1.png"}, "foto.gif", "png", "foto_2.png"},
      {"skip with the plain name taken", {"foto.png"}, ConflictPolicy::Skip, {}, "foto.gif", "png", std::nullopt},
      {"skip with a folder at the plain name", {"foto.png/"}, ConflictPolicy::Skip, {}, "foto.gif", "png", std::nullopt},
      {"skip with the plain name claimed", {}, ConflictPolicy::Skip, {"FOTO.png"}, "foto.gif", "png", "foto_1.png"},
      {"overwrite replaces", {"foto.png"}, ConflictPolicy::Overwrite, {}, "foto.gif", "png", "foto.png"},
      {"overwrite never replaces a numbered name", {"foto_1.png"}, ConflictPolicy::Overwrite, {"foto.png"}, "foto.gif", "png", "foto_2.png"},
      {"jpeg is written jpg", {}, ConflictPolicy::Rename, {}, "foto.gif", "jpeg", "foto.jpg"},
      {"stem loses only the last extension", {}, ConflictPolicy::Rename, {}, "foto.tar.gif", "png", "foto.tar.png"},
      {"a dot file is its own stem", {}, ConflictPolicy::Rename, {}, ".hidden", "png", ".hidden.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    claims.clear();
    TempDir folder;
    for (const auto& name : c.existing) {
      // A trailing slash in the table asks for a folder; it is cut off before the folder is made.
      if (name.ends_with('/')) fs::create_directory(folder / name.substr(0, name.size() - 1));
      else folder.write(name, "old");
    }
    for (const auto& name : c.claimed_before) {
      // The earlier claim is made through the same reservation call a job uses, so its key is
      // built the same way. No file is written, which leaves the name claimed but absent from
      // disk.
      auto claimed = reserve_output_path(claims, folder.path(),
                                         fs::path(name).stem(), fs::path(name).extension().string().substr(1),
                                         ConflictPolicy::Overwrite);
      ASSERT_TRUE(claimed);
    }
    auto source = src.write(c.source, "GIF89a....");
    FakeConverter converter;
    auto result = convert_job(image_job(source, c.target), folder.path(), c.policy, claims, engine, converter.seams());
    // The key of the unnumbered name. It uses the target's extension, not its name, so target
    // "jpeg" gives foto.jpg.
    auto plain_key = output_path_key(folder / (fs::path(c.source).stem().string() + "." + std::string(find_target_format(c.target)->extension)));
    if (!c.output) {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(std::holds_alternative<Skipped>(*result));
      EXPECT_EQ(converter.calls, 0);
      // A skipped job must not hold its plain name. The check makes sense only where no earlier
      // claim in the row could have put that key there.
      if (c.claimed_before.empty()) {
        EXPECT_FALSE(claims.contains(plain_key));
      }
      continue;
    }
    EXPECT_TRUE(claims.contains(output_path_key(folder / *c.output)));
    ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error().kind());
    EXPECT_EQ(read_bytes(folder / *c.output), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  }
}

TEST_F(JobFrame, SkipLeavesTheExistingFileUntouched) {
  out.write("foto.png", "keep me");
  auto source = src.write("foto.gif", "GIF89a");
  // The converter would have left three bytes, so the size of seven below, the length of "keep
  // me", tells the old file from a new one.
  auto result = convert_job(image_job(source, "png"), out.path(), ConflictPolicy::Skip, claims, engine, FakeConverter{}.seams());
  ASSERT_TRUE(result && std::holds_alternative<Skipped>(*result));
  EXPECT_EQ(list_names(out.path()), std::vector<std::string>{"foto.png"});
  EXPECT_EQ(read_bytes(out / "foto.png").size(), 7u);
}

// Claims compare names without letter case, so foto.png counts as taken by FOTO.png even on a file
// system that could hold both. Overwrite does not help the second job, since a name claimed in
// this run is not replaced.
TEST_F(JobFrame, CaseOnlyDifferentSourcesGetDistinctNames) {
  auto upper = src.write("a/FOTO.gif", "GIF89a");
  auto lower = src.write("b/foto.bmp", "BM");
  FakeConverter converter;
  ASSERT_TRUE(convert_job(image_job(upper, "png"), out.path(), ConflictPolicy::Overwrite, claims, engine, converter.seams()));
  ASSERT_TRUE(convert_job(image_job(lower, "png"), out.path(), ConflictPolicy::Overwrite, claims, engine, converter.seams()));
  EXPECT_EQ(list_names(out.path()), (std::vector<std::string>{"FOTO.png", "foto_1.png"}));
}

// A source that cannot be found ends the job before a name is reserved, so gone.png stays free for
// another job.
TEST_F(JobFrame, MissingSourceClaimsNothing) {
  auto result = convert_job(image_job(src / "gone.png", "png"), out.path(), ConflictPolicy::Rename, claims, engine);
  EXPECT_EQ(result.error(), ConversionError::missing());
  EXPECT_FALSE(claims.contains(output_path_key(out / "gone.png")));
}

TEST_F(JobFrame, PipesAndFoldersAreRefusedBeforeAnythingWaitsOnThem) {
  for (auto [name, kind] : {std::pair{"tubo.png", MediaKind::Image}, std::pair{"tubo.mp3", MediaKind::Audio}}) {
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // job that simply opened its source would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((src / name).c_str(), 0600), 0);
    JobSpec job = image_job(src / name, "webp");
    job.item.kind = kind;
    const auto refused = convert_job(job, out.path(), ConflictPolicy::Rename, claims, engine);
    EXPECT_EQ(refused.error(), ConversionError::unsupported()) << name;
    // The log says why, as it does for a library's refusal.
    EXPECT_NE(refused.error().reason().find("not a regular file"), std::string::npos) << name;
  }
  // A folder is reported as missing, not as unsupported like the pipes above, even though its name
  // looks like a picture's.
  fs::create_directory(src / "carpeta.png");
  EXPECT_EQ(convert_job(image_job(src / "carpeta.png", "webp"), out.path(), ConflictPolicy::Rename, claims, engine).error(),
            ConversionError::missing());
  EXPECT_TRUE(list_names(out.path()).empty());
}

// The path ends in "..", which gives no usable output name. The job answers Skipped, a success
// value, unlike the folder carpeta.png above, which is an error.
TEST_F(JobFrame, PathWithoutFileNameIsSkipped) {
  auto result = convert_job(image_job(src.path() / "..", "png"), out.path(), ConflictPolicy::Rename, claims, engine);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<Skipped>(*result));
  EXPECT_TRUE(list_names(out.path()).empty());
}

// The plan follows from the bytes, the target and the preset. JPEG bytes to jpeg are copied under
// Balanced and Lossless but tried again under Compact, whereas PNG and TIFF to themselves are
// copied even under Compact. Unrecognised content is handed to the converter, not refused.
TEST_F(JobFrame, PlansByContentTargetAndPreset) {
  const struct {
    std::string content;
    std::string name;
    std::string target;
    Preset preset;
    ImagePlan plan;
  } cases[] = {
      {PNG_BYTES, "a.png", "png", Preset::Compact, ImagePlan::PlainCopy},
      {JPEG_BYTES, "a.jpg", "jpeg", Preset::Balanced, ImagePlan::PlainCopy},
      {JPEG_BYTES, "a.jpg", "jpeg", Preset::Lossless, ImagePlan::PlainCopy},
      {JPEG_BYTES, "a.jpg", "jpeg", Preset::Compact, ImagePlan::ReencodeIfSmaller},
      {WEBP_BYTES, "a.webp", "webp", Preset::Compact, ImagePlan::ReencodeIfSmaller},
      {WEBP_BYTES, "a.webp", "webp", Preset::Lossless, ImagePlan::PlainCopy},
      {std::string("II*\0....", 8), "a.tif", "tiff", Preset::Compact, ImagePlan::PlainCopy},
      {JPEG_BYTES, "foto.png", "png", Preset::Balanced, ImagePlan::Reencode},  // content, not name
      {PNG_BYTES, "a.png", "jpeg", Preset::Balanced, ImagePlan::Reencode},
      {"garbage", "a.xyz", "png", Preset::Balanced, ImagePlan::Reencode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.target);
    claims.clear();
    TempDir folder;
    auto source = src.write(c.name, c.content);
    FakeConverter converter;
    // Ten bytes over the source makes the outcomes tell apart: a recompression has to lose to the
    // source, and a plain re-encode has to be kept and report -10 bytes saved.
    converter.bytes.assign(c.content.size() + 10, 'x');  // larger than the source
    auto result = convert_job(image_job(source, c.target, c.preset), folder.path(), ConflictPolicy::Rename, claims, engine,
                              converter.seams());
    ASSERT_TRUE(result);
    auto& converted = std::get<Converted>(*result);
    // The output is found by listing the folder, since its extension can differ from the target's
    // name. The count of one also shows that no partial file stayed behind.
    const auto output = list_names(folder.path());
    ASSERT_EQ(output.size(), 1u);
    const auto written = read_bytes(folder / output[0]);
    switch (c.plan) {
      case ImagePlan::PlainCopy:
        EXPECT_EQ(converter.calls, 0);
        EXPECT_EQ(written, read_bytes(source));
        EXPECT_FALSE(converted.reencoded);
        EXPECT_EQ(converted.bytesSaved, 0);
        EXPECT_TRUE(converted.notes.empty());
        break;
      case ImagePlan::ReencodeIfSmaller:
        EXPECT_EQ(converter.calls, 1);
        EXPECT_EQ(written, read_bytes(source));  // the larger result was dropped
        EXPECT_FALSE(converted.reencoded);
        // The note tells the user that recompression was tried and its result dropped; a plain
        // copy carries no note.
        EXPECT_EQ(converted.notes, std::vector<std::string>{std::string(RECOMPRESSION_NOTE)});
        break;
      case ImagePlan::Reencode:
        EXPECT_EQ(converter.calls, 1);
        // The converter gets the target's name, such as "jpeg", not the "jpg" written in the file
        // name.
        EXPECT_EQ(converter.target_seen, c.target);
        EXPECT_EQ(written, converter.bytes);
        EXPECT_TRUE(converted.reencoded);
        EXPECT_EQ(converted.bytesSaved, -10);  // larger output, negative savings
        break;
    }
  }
}

// The name says PNG and the target is PNG, yet the JPEG bytes win: the converter is called with
// Jpeg instead of the file being copied as it is.
TEST_F(JobFrame, ContentDecidesTheKindHandedToTheConverter) {
  auto source = src.write("foto.png", JPEG_BYTES);
  FakeConverter converter;
  ASSERT_TRUE(convert_job(image_job(source, "png"), out.path(), ConflictPolicy::Rename, claims, engine, converter.seams()));
  EXPECT_EQ(converter.kind_seen, SourceKind::Jpeg);

  // Content that matches nothing is still passed on as Unknown, which leaves the decision to
  // refuse it with the converter.
  auto unknown = src.write("thing.dat", "nothing known");
  ASSERT_TRUE(convert_job(image_job(unknown, "png"), out.path(), ConflictPolicy::Rename, claims, engine, converter.seams()));
  EXPECT_EQ(converter.kind_seen, SourceKind::Unknown);
}

// The source is 25 bytes. An encoding of 24 is kept and saves 1; one of 25 is a tie, which keeps
// the source and saves 0. A recompressed file therefore has to be strictly smaller.
TEST_F(JobFrame, RecompressionKeepsTheSmallerAndComparesAtEqualSize) {
  const struct {
    std::size_t encoded_size;
    bool reencoded;
  } cases[] = {{WEBP_BYTES.size() - 1, true}, {WEBP_BYTES.size(), false}};
  for (const auto& c : cases) {
    claims.clear();
    TempDir folder;
    auto source = src.write("a.webp", WEBP_BYTES);
    FakeConverter converter;
    converter.bytes.assign(c.encoded_size, 'e');
    // The decoder's notes survive even when its output is dropped, and the recompression note is
    // added after them.
    converter.notes = {"nota del decodificador"};
    auto result = convert_job(image_job(source, "webp", Preset::Compact), folder.path(), ConflictPolicy::Rename, claims, engine,
                              converter.seams());
    ASSERT_TRUE(result);
    auto& converted = std::get<Converted>(*result);
    EXPECT_EQ(converted.reencoded, c.reencoded);
    std::vector<std::string> notes = {"nota del decodificador"};
    if (!c.reencoded) notes.emplace_back(RECOMPRESSION_NOTE);
    EXPECT_EQ(converted.notes, notes);
    EXPECT_EQ(converted.bytesSaved, static_cast<std::int64_t>(WEBP_BYTES.size() - c.encoded_size));
  }
}

// Whatever goes wrong, the partial file must be gone while the claim stays, so a later job of the
// run cannot take the failed job's name. An ordinary exception becomes Corrupt, but std::bad_alloc
// becomes Failed, so the two need separate handling.
TEST_F(JobFrame, FailuresRemoveThePartialFileAndKeepTheClaim) {
  auto partial_name = std::string(".foto.partial.png");
  const struct {
    const char* what;
    std::function<void(FakeConverter&, TempDir&)> arrange;
    ConversionError::Kind expected;
  } cases[] = {
      {"the converter refuses", [](FakeConverter& f, TempDir&) { f.error = ConversionError::failed("x"); },
       ConversionError::Kind::Failed},
      {"the converter throws", [](FakeConverter& f, TempDir&) { f.throws = true; }, ConversionError::Kind::Corrupt},
      // The size text, never the folder's.
      {"memory runs out", [](FakeConverter& f, TempDir&) { f.runs_out_of_memory = true; },
       ConversionError::Kind::Failed},
      {"the target is not an image target", [](FakeConverter&, TempDir&) {}, ConversionError::Kind::Unsupported},
      {"the final move meets a folder", [](FakeConverter&, TempDir& d) { fs::create_directories(d / "foto.png/x"); },
       ConversionError::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    claims.clear();
    TempDir folder;
    auto source = src.write("foto.gif", "GIF89a");
    FakeConverter converter;
    // The path is spelled out by hand, so the double writes to the very file the job has open; a
    // change to the partial naming scheme must be made here too.
    converter.write_before_failing = folder / partial_name;
    c.arrange(converter, folder);
    const bool refused_target = c.expected == ConversionError::Kind::Unsupported;
    // A sound target for a picture: the frame hands it to the sound branch.
    auto result = convert_job(image_job(source, refused_target ? "wav" : "png"), folder.path(),
                              ConflictPolicy::Overwrite, claims, engine, converter.seams());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.expected);
    EXPECT_FALSE(fs::exists(folder / partial_name));
    EXPECT_TRUE(claims.contains(
        output_path_key(folder / (refused_target ? "foto.wav" : "foto.png"))));
  }
}

TEST_F(JobFrame, UnreadableSourceSizeAndOutputSizeAreIo) {
  auto source = src.write("foto.gif", "GIF89a");
  FakeConverter converter;
  auto seams = converter.seams();
  // This seam is called once the output is finished, so the failure comes after the move. An Io
  // result therefore does not prove that nothing was written: foto.png is complete and stays.
  seams.read_output_metadata = [](const fs::path&) -> std::expected<platform::FileMetadata, platform::SystemError> {
    return std::unexpected(platform::SystemError::from_errno(EIO));
  };
  auto result = convert_job(image_job(source, "png"), out.path(), ConflictPolicy::Rename, claims, engine, seams);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConversionError::io(platform::SystemError::from_errno(EIO)));
  EXPECT_EQ(list_names(out.path()), std::vector<std::string>{"foto.png"});  // the finished output stays
}

TEST_F(JobFrame, AudioGoesThroughItsBranchAndFinishes) {
  auto source = src.write("tema.flac", "fLaC....");
  JobSpec job = image_job(source, "mp3");
  job.item.kind = MediaKind::Audio;
  // image_job leaves the size unset. The 100 source bytes, given here and in the double's answer,
  // less the 10 bytes written make the 90 saved that is expected below.
  job.item.sizeBytes = 100;
  EngineSeams seams;
  // Unlike the image seam, which receives an open file, the audio seam receives the PartialFile
  // and has to create it before writing.
  seams.convert_audio = [](const JobSpec&, PartialFile& partial) -> std::expected<WrittenOutput, ConversionError> {
    EXPECT_EQ(partial.path().filename(), ".tema.partial.mp3");
    EXPECT_TRUE(partial.create());
    EXPECT_TRUE(partial.file().write_all(std::vector<std::uint8_t>(10, '0')));
    return WrittenOutput{{"nota"}, true, 100};
  };
  auto result = convert_job(job, out.path(), ConflictPolicy::Rename, claims, engine, seams);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Converted>(*result), (Converted{{"nota"}, 90, true}));
  EXPECT_EQ(list_names(out.path()), std::vector<std::string>{"tema.mp3"});

  // Here the double creates its partial file and then fails. Removing it is the job's work, and
  // tema.mp3 from the first job must survive.
  seams.convert_audio = [](const JobSpec&, PartialFile& partial) -> std::expected<WrittenOutput, ConversionError> {
    EXPECT_TRUE(partial.create());
    EXPECT_TRUE(partial.file().write_all(std::vector<std::uint8_t>{'h', 'a', 'l', 'f'}));
    return std::unexpected(ConversionError::no_audio());
  };
  EXPECT_EQ(convert_job(job, out.path(), ConflictPolicy::Rename, claims, engine, seams).error(), ConversionError::no_audio());
  EXPECT_EQ(list_names(out.path()), std::vector<std::string>{"tema.mp3"});  // no partial left
}

// The byte 0xFF can never occur in UTF-8, so it is replaced by U+FFFD in the output name.
// partial_path_for makes the same replacement on its own, and a name without an extension keeps a
// bare final dot.
TEST_F(JobFrame, InvalidUtf8NamesBecomeReplacementCharacters) {
  auto source = src.write("f\xFFo.gif", "GIF89a");
  ASSERT_TRUE(convert_job(image_job(source, "png"), out.path(), ConflictPolicy::Rename, claims, engine, FakeConverter{}.seams()));
  EXPECT_EQ(list_names(out.path()), std::vector<std::string>{"f\uFFFDo.png"});
  EXPECT_EQ(partial_path_for(out / "f\xFFo.png").filename(), ".f\uFFFDo.partial.png");
  EXPECT_EQ(partial_path_for(out / "noext").filename(), ".noext.partial.");
}

// The final names r.png, r_1.png and r_2.png are all free; what blocks them is a link, a folder
// and a FIFO at their partial names. Each one moves the job on by a number, which ends at r_3.png.
TEST_F(JobFrame, WhateverTakesThePartialNameStaysAndTheJobTakesTheNextName) {
  TempDir elsewhere;
  auto victim = elsewhere.write("importante.txt", "mine");
  fs::create_symlink(victim, out / ".r.partial.png");
  fs::create_directory(out / ".r_1.partial.png");
  ASSERT_EQ(::mkfifo((out / ".r_2.partial.png").c_str(), 0600), 0);
  auto source = src.write("r.gif", "GIF89a");
  ASSERT_TRUE(convert_job(image_job(source, "png"), out.path(), ConflictPolicy::Rename, claims, engine, FakeConverter{}.seams()));
  // Had the job opened the partial name through the link, the converted bytes would have landed in
  // importante.txt, outside the output folder.
  EXPECT_EQ(read_bytes(victim), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(list_names(out.path()),
            (std::vector<std::string>{".r.partial.png", ".r_1.partial.png", ".r_2.partial.png", "r_3.png"}));
  EXPECT_TRUE(fs::is_symlink(out / ".r.partial.png"));
  EXPECT_EQ(read_bytes(out / "r_3.png"), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

// The name is free when reserved and taken by the time the job moves its file there. The job then
// goes to foto_1.png under all three policies, since Overwrite covers just the file that was
// present at reservation.
TEST_F(JobFrame, AFileThatAppearsAtTheReservedNameIsKept) {
  const struct {
    ConflictPolicy policy;
    bool existed_before;
    std::vector<std::string> names;
  } cases[] = {
      {ConflictPolicy::Rename, false, {"foto.png", "foto_1.png"}},
      {ConflictPolicy::Skip, false, {"foto.png", "foto_1.png"}},
      {ConflictPolicy::Overwrite, false, {"foto.png", "foto_1.png"}},  // free when reserved: nothing to overwrite
      {ConflictPolicy::Overwrite, true, {"foto.png"}},                 // the earlier output is replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    claims.clear();
    TempDir folder;
    if (c.existed_before) folder.write("foto.png", "an earlier output");
    auto source = src.write("foto.gif", "GIF89a");
    FakeConverter converter;
    auto seams = converter.seams();
    // Copied before the seam is replaced; the new lambda would otherwise call itself without end.
    auto convert = seams.convert_image;
    // Another program writes the name while this job converts.
    seams.convert_image = [&](const fs::path& p, SourceKind k, const TargetFormat& t, Preset pr,
                              const platform::File& o) {
      TempDir::write_at(folder / "foto.png", "the other program's");
      return convert(p, k, t, pr, o);
    };
    ASSERT_TRUE(convert_job(image_job(source, "png"), folder.path(), c.policy, claims, engine, seams));
    EXPECT_EQ(list_names(folder.path()), c.names);
    if (c.names.size() == 2) {
      EXPECT_EQ(read_bytes(folder / "foto.png").size(), std::string("the other program's").size());
      EXPECT_EQ(read_bytes(folder / "foto_1.png"), converter.bytes);
      // The claim has to follow the job to the name it ended up with, or a later job could reserve
      // foto_1.png again.
      EXPECT_TRUE(claims.contains(output_path_key(folder / "foto_1.png")));
    }
  }
}

TEST_F(JobFrame, APartialFileAnotherProgramIsWritingSendsTheJobToTheNextName) {
  // The other program's job on foto.png, at work: its partial file is held.
  auto other = platform::Folder::open(out.path())->create_fresh_file(".foto.partial.png", PARTIAL_FILE_MARK);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->write_all(std::vector<std::uint8_t>{'o', 't', 'r', 'o'}));
  auto source = src.write("foto.gif", "GIF89a");
  ASSERT_TRUE(convert_job(image_job(source, "png"), out.path(), ConflictPolicy::Rename, claims, engine, FakeConverter{}.seams()));
  EXPECT_EQ(list_names(out.path()), (std::vector<std::string>{".foto.partial.png", "foto_1.png"}));
  EXPECT_EQ(read_bytes(out / ".foto.partial.png").size(), 4u) << "the other program's file is untouched";
  // Size alone would not notice a different four-byte file put at that name; is_at checks that the
  // name still leads to the file held open here.
  EXPECT_TRUE(other->is_at(out / ".foto.partial.png"));
}

// Each group is 5 bytes, so the stem is 49 groups or 245 bytes and the source names fit in 255.
// The partial name adds a dot, ".partial." and "tiff", which leaves 255 - 10 - 4 = 241 bytes for
// the stem. The cut removes "_uno" and "_dos", so both jobs want the same name and the second is
// numbered.
TEST_F(JobFrame, LongNamesAreShortenedToFitAndStayDistinct) {
  // Two-byte letters and combining marks, so a cut at a byte count would
  // fall inside a letter or between a letter and its accent.
  std::string long_stem;
  while (long_stem.size() < 245) long_stem += "\u00e1\u0301o";  // a, a combining acute, o
  auto first = src.write("a/" + long_stem + "_uno.gif", "GIF89a");
  auto second = src.write("b/" + long_stem + "_dos.gif", "GIF89a");
  FakeConverter converter;
  std::vector<fs::path> partials;
  for (const auto& source : {first, second}) {
    auto seams = converter.seams();
    auto convert = seams.convert_image;
    seams.convert_image = [&](const fs::path& p, SourceKind k, const TargetFormat& t, Preset pr,
                              const platform::File& o) {
      // The partial name exists only while the job works, so it is collected from inside the
      // converter, before the finished file is moved.
      for (const auto& name : list_names(out.path())) {
        if (name.find(".partial.") != std::string::npos) partials.push_back(out / name);
      }
      return convert(p, k, t, pr, o);
    };
    auto result = convert_job(image_job(source, "tiff"), out.path(), ConflictPolicy::Rename, claims, engine, seams);
    ASSERT_TRUE(result) << static_cast<int>(result.error().kind());
  }
  const auto names = list_names(out.path());
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(partials.size(), 2u);
  for (const auto& name : names) {
    // The final name is checked against the limit in bytes, not characters. It comes out well
    // below it, because the stem was shortened to make room for the longer partial name.
    EXPECT_LE(name.size(), NAME_LIMIT);
    EXPECT_TRUE(platform::is_valid_utf8(name));
  }
  for (const auto& partial : partials) EXPECT_LE(partial.filename().native().size(), NAME_LIMIT);
  // Sorted, the numbered name comes first: its stem is cut shorter.
  ASSERT_TRUE(names[0].ends_with("_1.tiff") && names[1].ends_with(".tiff"));
  // The 7 and 5 are the lengths of "_1.tiff" and ".tiff", which leaves just the shortened stem.
  for (const auto& kept : {names[0].substr(0, names[0].size() - 7), names[1].substr(0, names[1].size() - 5)}) {
    EXPECT_TRUE(long_stem.starts_with(kept)) << "the start of the stem, cut between characters";
    EXPECT_FALSE(long_stem.substr(kept.size()).starts_with("\u0301")) << "never between a letter and its accent";
  }
  // The counter and the extension are kept whole however long the stem.
  EXPECT_EQ(output_file_name(std::string(300, 'x'), "webm", 12), std::string(255 - 10 - 3 - 4, 'x') + "_12.webm");
  // A counter of 0 means the plain name, with no "_0" added.
  EXPECT_EQ(output_file_name("foto", "png", 0), "foto.png");
}

// Eight threads run 40 jobs each against one claims table and one engine state, and all 320 want
// foto.png in some letter case. Overwrite makes a lost reservation visible, since two jobs given
// the same name would leave fewer files.
TEST_F(JobFrame, ParallelReservationsNeverShareAName) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 40;
  std::vector<fs::path> sources;
  for (int i = 0; i < THREADS; ++i) {
    // Every thread converts sources named like the others' up to letter case.
    std::string stem = (i % 2 == 0) ? "FOTO" : "foto";
    sources.push_back(src.write(std::to_string(i) + "/" + stem + ".gif", "GIF89a"));
  }
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // The loop index is captured by value because it changes while the threads run. Each thread
    // has its own double, as its counters are written without a lock.
    threads.emplace_back([&, i] {
      FakeConverter converter;
      auto seams = converter.seams();
      for (int j = 0; j < PER_THREAD; ++j) {
        if (!convert_job(image_job(sources[i], "png"), out.path(), ConflictPolicy::Overwrite, claims, engine, seams)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> keys;
  // Folding the case means FOTO_5.png and foto_5.png would count once, so reaching 320 keys shows
  // that the names differ by more than their letter case.
  for (const auto& name : list_names(out.path())) keys.insert(platform::lower_case_full(name));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

}  // namespace
}  // namespace velmarind::engine
