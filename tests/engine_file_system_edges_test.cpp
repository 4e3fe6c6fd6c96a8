// The job frame at the file system's edges, with real files and the real
// converters: names that look like partial files, write errors reported only
// when the file is closed, sources swapped for a FIFO, an output folder moved
// while a job writes into it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "commands/classify.hpp"
#include "commands/convert.hpp"
#include "engine/convert_job.hpp"
#include "engine/output_names.hpp"
#include "engine/target_format.hpp"
#include "platform/text.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

namespace fs = std::filesystem;
using velmarind::testing::list_names;
using velmarind::testing::read_bytes;
using velmarind::testing::TempDir;
using namespace std::chrono_literals;

extern "C" char** environ;

JobSpec job_for(const fs::path& source, std::string target, MediaKind kind = MediaKind::Image) {
  JobSpec job;
  job.item.path = source;
  job.item.name = source.filename();
  job.item.ext = platform::lower_case_full(source.extension().string().substr(source.has_extension() ? 1 : 0));
  job.item.kind = kind;
  job.item.sizeBytes = fs::file_size(source);
  job.targetFormat = find_target_format(target);
  job.preset = Preset::Balanced;
  return job;
}

std::vector<std::uint8_t> small_jpeg(std::uint8_t shade) {
  return velmarind::testing::encode_jpeg(velmarind::testing::two_halves(16, 8, {shade, 40, 40}, {40, 40, shade}));
}

// One run of the jobs, one after the other, as a run on one worker does.
std::vector<std::expected<JobOutcome, ConversionError>> run_jobs(const std::vector<JobSpec>& jobs,
                                                                 const fs::path& output, ConflictPolicy policy) {
  ClaimedOutputPaths claims;
  EngineState engine;
  claims.start_run(jobs);
  std::vector<std::expected<JobOutcome, ConversionError>> results;
  for (const auto& job : jobs) results.push_back(convert_job(job, output, policy, claims, engine));
  return results;
}

TEST(PartialNames, ASourceAtAPartialNameIsNeverRemoved) {
  // A folder converted into itself holds foto.jpg and a picture of the
  // person's own named .foto.partial.png, both of them sources.
  TempDir folder;
  const auto own = velmarind::testing::encode_png(velmarind::testing::two_halves(8, 8, {9, 9, 9}, {200, 9, 9}));
  auto hidden = folder.write(".foto.partial.png", own);
  auto photo = folder.write("foto.jpg", small_jpeg(200));
  for (auto policy : {ConflictPolicy::Rename, ConflictPolicy::Overwrite}) {
    SCOPED_TRACE(static_cast<int>(policy));
    auto results = run_jobs({job_for(photo, "png"), job_for(hidden, "png")}, folder.path(), policy);
    for (const auto& r : results) ASSERT_TRUE(r) << "failed with kind " << static_cast<int>(r.error().kind());
    EXPECT_EQ(read_bytes(hidden), own) << "the person's file is untouched";
    for (const auto& name : list_names(folder.path())) {
      if (name != ".foto.partial.png" && name != "foto.jpg") fs::remove(folder / name);
    }
  }
}

TEST(PartialNames, AnOutputAtAPartialNameIsNeverRemoved) {
  // .x.partial.jpg's output is .x.partial.webp, which is also the partial
  // name of x.jpg's output: both outputs stay, in one run and across two.
  TempDir sources;
  auto hidden = sources.write(".x.partial.jpg", small_jpeg(100));
  auto plain = sources.write("x.jpg", small_jpeg(220));
  {
    TempDir out;
    auto results = run_jobs({job_for(hidden, "webp"), job_for(plain, "webp")}, out.path(), ConflictPolicy::Rename);
    for (const auto& r : results) ASSERT_TRUE(r);
    EXPECT_EQ(list_names(out.path()), (std::vector<std::string>{".x.partial.webp", "x_1.webp"}));
  }
  {
    TempDir out;
    ASSERT_TRUE(run_jobs({job_for(hidden, "webp")}, out.path(), ConflictPolicy::Rename)[0]);
    const auto earlier = read_bytes(out / ".x.partial.webp");
    ASSERT_TRUE(run_jobs({job_for(plain, "webp")}, out.path(), ConflictPolicy::Overwrite)[0]);
    EXPECT_EQ(list_names(out.path()), (std::vector<std::string>{".x.partial.webp", "x_1.webp"}));
    EXPECT_EQ(read_bytes(out / ".x.partial.webp"), earlier);
  }
}

// ---------------------------------------------------------------- helpers

// Helper programs as the engine finds them, with one of them replaced by a
// script that does `before` and then runs the real program.
struct WrappedTool {
  TempDir folder;
  ToolSearch search = ToolSearch::system();

  WrappedTool(const std::string& name, const std::string& before) {
    const auto real = find_tool(ToolSearch{std::nullopt, search.search_path}, name);
    EXPECT_TRUE(real) << name;
    auto script = folder.write(name, "#!/bin/sh\n" + before + "\nexec '" + real->string() + "' \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    search.directory = folder.path();
  }

  // A job's seams whose sound branch finds its helpers here.
  EngineSeams sound_seams() const {
    EngineSeams seams;
    seams.convert_audio = [this](const JobSpec& job, PartialFile& partial) {
      return convert_audio_with_tools(job, partial, search);
    };
    return seams;
  }
};

fs::path make_sound(const fs::path& path, double seconds) {
  auto made = run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=f=440:r=44100:d=" + std::to_string(seconds), path.native()});
  EXPECT_TRUE(made && made->exit_code == 0);
  return path;
}

// A job that must end on its own; one that waits on something forever is
// reported (and the FIFO it waits on fed, so that the test itself ends).
template <class Work>
auto ends_on_its_own(Work work, const fs::path& fifo) {
  auto running = std::async(std::launch::async, work);
  if (running.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after a minute";
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return running.get();
}

// ------------------------------------------------ a source swapped for a FIFO

TEST(SourceDescriptor, ASourceSwappedForAFifoDuringItsJobIsStillReadWhole) {
  // The name is swapped for a FIFO just before ffprobe starts, after the
  // job has opened the source: ffprobe and ffmpeg read the opened file.
  TempDir src;
  TempDir out;
  const auto song = make_sound(src / "tema.wav", 2.0);
  WrappedTool ffprobe("ffprobe", "rm -f '" + song.string() + "'; mkfifo '" + song.string() + "'");
  const EngineSeams seams = ffprobe.sound_seams();
  const JobSpec job = job_for(song, "flac", MediaKind::Audio);
  auto result = ends_on_its_own([&] { return convert_job(job, out.path(), ConflictPolicy::Rename, seams); }, song);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(fs::is_fifo(song));
  const auto described = velmarind::testing::ffprobe(out / "tema.flac");
  EXPECT_NEAR(std::stod(described["format"]["duration"].get<std::string>()), 2.0, 0.05);
}

TEST(SourceDescriptor, AScanDoesNotWaitOnAFileSwappedForAFifo) {
  // An extension that says nothing: the scan opens the file and asks ffprobe.
  TempDir src;
  const auto sound = make_sound(src / "grabación.wav", 1.0);
  const auto unnamed = src / "grabación.sin-nombre";
  fs::rename(sound, unnamed);
  WrappedTool ffprobe("ffprobe", "rm -f '" + unnamed.string() + "'; mkfifo '" + unnamed.string() + "'");
  auto classified = ends_on_its_own([&] { return commands::classify_file(ffprobe.search, unnamed); }, unnamed);
  EXPECT_EQ(classified.outcome, commands::ClassificationOutcome(commands::Accepted{MediaKind::Audio, false}));
  EXPECT_TRUE(fs::is_fifo(unnamed));
}

// ------------------------------------------------ the output folder moved

TEST(MovedOutputFolder, AJobWhoseOutputFolderMovesFailsAndLeavesNothing) {
  // The folder is moved while ffmpeg writes the FLAC output: the FLAC check
  // reads the output through its descriptor, and the job then fails with
  // the folder's text, its partial file removed from where the folder went.
  TempDir root;
  const auto out = root / "Salida";
  const auto moved = root / "Salida movida";
  fs::create_directory(out);
  TempDir src;
  const auto song = make_sound(src / "tema.wav", 2.0);
  WrappedTool ffmpeg("ffmpeg", "mv '" + out.string() + "' '" + moved.string() + "'");
  const EngineSeams seams = ffmpeg.sound_seams();
  auto result = convert_job(job_for(song, "flac", MediaKind::Audio), out, ConflictPolicy::Rename, seams);
  ASSERT_FALSE(result);
  EXPECT_EQ(commands::failure_reason(result.error()), "No se pudo escribir en la carpeta de destino");
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_TRUE(list_names(moved).empty()) << "no partial file stays in the moved folder";
  EXPECT_FALSE(fs::exists(out));
}

// ------------------------------------ a write error reported only at close

// A FUSE file system over a folder that reports a write error when a file
// written through it is closed, as NFS and SMB do for a write the server
// refused; everything else passes through. Extended attributes are not
// kept, so partial files are unmarked there.
constexpr std::string_view CLOSE_FAILS_FS = R"py(
import errno, os, sys, fusepy

class CloseFails(fusepy.Operations):
    def __init__(self, root):
        self.root = root
        self.written = set()

    def _p(self, path):
        return os.path.join(self.root, path.lstrip('/'))

    def getattr(self, path, fh=None):
        st = os.lstat(self._p(path))
        return {k: getattr(st, k) for k in
                ('st_mode', 'st_nlink', 'st_size', 'st_uid', 'st_gid', 'st_atime', 'st_mtime', 'st_ctime')}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._p(path))

    def create(self, path, mode, fi=None):
        return os.open(self._p(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        return os.open(self._p(path), flags)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self.written.add(fh)
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self._p(path), length)

    def flush(self, path, fh):
        if fh in self.written:
            raise fusepy.FuseOSError(errno.EIO)

    def release(self, path, fh):
        self.written.discard(fh)
        os.close(fh)

    def unlink(self, path):
        os.unlink(self._p(path))

    def rename(self, old, new):
        os.rename(self._p(old), self._p(new))

    def link(self, target, source):
        os.link(self._p(source), self._p(target))

    def chmod(self, path, mode):
        os.chmod(self._p(path), mode)

    def utimens(self, path, times=None):
        os.utime(self._p(path), times)

fusepy.FUSE(CloseFails(sys.argv[2]), sys.argv[1], foreground=True, nothreads=True)
)py";

bool mounted_at(const fs::path& folder) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);) {
    if (point == folder.string()) return true;
  }
  return false;
}

// The file system mounted for as long as it lives.
class CloseFailsMount {
 public:
  CloseFailsMount(const fs::path& script, const fs::path& mount_point, const fs::path& backing) : point_(mount_point) {
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), mount_point.string(), backing.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !mounted_at(point_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~CloseFailsMount() {
    if (pid_ <= 0) return;
    (void)velmarind::testing::run_program({"fusermount", "-u", point_.string()});
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return pid_ > 0 && mounted_at(point_); }

 private:
  fs::path point_;
  pid_t pid_ = -1;
};

TEST(FlushAndClose, AWriteErrorReportedOnlyAtCloseFailsTheJobAndLeavesNothing) {
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) GTEST_SKIP() << "no usable /dev/fuse on this machine (" << std::strerror(errno) << ")";
  ::close(fuse);
  TempDir root;
  const auto script = root.write("close_fails.py", CLOSE_FAILS_FS);
  fs::create_directory(root / "montaje");
  fs::create_directory(root / "disco");
  CloseFailsMount mount(script, root / "montaje", root / "disco");
  ASSERT_TRUE(mount.ready()) << "the file system did not mount (python3-fusepy and fuse3: scripts/setup.sh)";

  TempDir src;
  const auto photo = src.write("foto.png", velmarind::testing::encode_png(velmarind::testing::busy_picture(64, 48)));
  auto result = convert_job(job_for(photo, "tiff"), root / "montaje", ConflictPolicy::Rename);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), ConversionError::Kind::Io);
  EXPECT_EQ(result.error().system_error().code(), EIO) << "the close's own error";
  EXPECT_EQ(commands::failure_reason(result.error()), "No se pudo escribir en la carpeta de destino");
  EXPECT_TRUE(list_names(root / "disco").empty()) << "no short file under its name, and no partial file";
}

}  // namespace
}  // namespace velmarind::engine
