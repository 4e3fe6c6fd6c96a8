// The whole program as a person uses it, in its real window under a private
// Xvfb: a folder of real photos, sounds and videos dragged from another
// window onto the page, formats chosen per kind and per file, a run, and
// every output opened again with readers that share nothing with the
// program; a failing file retried; opening the folder without a file
// manager; a folder check that fails.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/media_files.hpp"
#include "support/program_window.hpp"
#include "support/temp_dir.hpp"
#include "support/display_suite.hpp"

namespace velmarind {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// The page's own way of writing a size (binary units, one decimal below 10).
std::string size_text(std::int64_t n) {
  // The magnitude is taken in floating point and the sign is put back at the end, so a loss of
  // 1536 bytes reads "-1.5 KB".
  const double a = std::fabs(static_cast<double>(n));
  if (a < 1024) return fmt::format("{} B", n);
  double v = a / 1024;
  const char* units[] = {"KB", "MB", "GB", "TB"};
  int unit = 0;
  // Stops at TB even when the value is still 1024 or more, which keeps the index inside the four
  // units.
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  // One decimal below 10 and none from there on: 1536 bytes give "1.5 KB" and 20480 give "20 KB".
  return fmt::format("{}{} {}", n < 0 ? "-" : "", v < 10 ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", v),
                     units[unit]);
}

// Signed, so that subtracting an output from its source can go below zero. A missing file throws
// and ends the test.
std::int64_t size_of(const fs::path& file) { return static_cast<std::int64_t>(fs::file_size(file)); }

// Compares as many channels as the expected list has, three for a JPEG pixel and four for a PNG
// one, so the pixel must hold at least that many bytes. A difference equal to the tolerance still
// passes.
bool near(const std::uint8_t* pixel, std::vector<int> expected, int tolerance = 24) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::abs(pixel[i] - expected[i]) > tolerance) return false;
  }
  return true;
}

// What one view shows, read from the page as plain texts.
constexpr const char* READY_VIEW = R"js(
  return {
    status: text(document.querySelector("[role=status] span:nth-child(2)")),
    title: text(document.querySelector("h1")),
    cards: [...document.querySelectorAll("section.card")].map((card) => ({
      title: text(card.querySelector("h2")),
      count: text(card.querySelector("h2 + span")),
      format: card.querySelector("select").value,
      hint: text(card.querySelector("p")),
      rows: [...card.querySelectorAll("li")].map((row) => ({
        name: text(row.querySelector("span.truncate")),
        video: row.textContent.includes("(extraer audio)"),
        size: text(row.querySelector("span.num")),
        format: row.querySelector("select").value,
        own: row.querySelector("select").classList.contains("own"),
      })),
    })),
    alerts: [...document.querySelectorAll("[role=alert]")].map((alert) => text(alert.querySelector("p"))),
    rejected: [...document.querySelectorAll("[role=alert] details li")].map((row) =>
      [text(row.children[0]), text(row.children[1])]),
    conflict: text(document.querySelector("[role=radiogroup][aria-label='Si el archivo ya existe']")?.parentElement.querySelector("p")),
    save: text([...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Guardar en"))),
    convert: (() => {
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Convertir "));
      return button ? { text: text(button), disabled: button.disabled } : null;
    })(),
    body: document.body.textContent,
  };)js";

// Headings and lines whose element is missing come back as null and missing lists as empty arrays,
// so a test can tell "not shown" from "shown empty". A failure row is flattened to the file name
// followed by the texts of its second child, and a notice group to its summary followed by the
// names under it.
constexpr const char* DONE_VIEW = R"js(
  const failures = document.querySelector("section[aria-label='Archivos con problemas']");
  const notices = document.querySelector("section[aria-label='Avisos']");
  return {
    status: text(document.querySelector("[role=status] span:nth-child(2)")),
    title: text(document.querySelector("h1")),
    figures: [...document.querySelectorAll("dl > div")].map((f) => [text(f.querySelector("dt")), text(f.querySelector("dd"))]),
    lines: [...document.querySelectorAll("main .text-ink-2 > p")].map(text),
    failuresHeading: failures ? text(failures.querySelector("h2")) : null,
    failures: failures ? [...failures.querySelectorAll("li")].map((row) =>
      [text(row.children[0]), ...[...row.children[1].children].map(text)]) : [],
    noticesHeading: notices ? text(notices.querySelector("h2")) : null,
    noticesLine: notices ? text(notices.querySelector("p")) : null,
    notices: notices ? [...notices.querySelectorAll("details")].map((group) =>
      [text(group.querySelector("summary")), ...[...group.querySelectorAll("ul li")].map(text)]) : [],
    openError: text(document.querySelector("p[role=alert]")),
    body: document.body.textContent,
  };)js";

// Gives each test a freshly started program, so no choice, dropped file or result carries over
// from one test to the next. The helpers here read the page through that one window.
class E2eConversion : public testing::DisplaySuite {
 protected:
  void SetUp() override {
    program_ = std::make_unique<testing::ProgramWindow>(VELMARIND_AUTOMATION_PROGRAM, VELMARIND_DRAG_SOURCE);
  }
  // A test's local temporary folders are already gone by now, because the test body ends before
  // TearDown. The program therefore outlives the files it was given.
  void TearDown() override { program_.reset(); }

  // Valid between SetUp and TearDown; outside them the pointer is empty.
  testing::ProgramWindow& program() { return *program_; }

  // Back to the top of the view's scrolling areas (and of the document, in
  // case a view ever makes it scroll).
  void scroll_to_top() {
    program().page(R"js(
      document.scrollingElement.scrollTop = 0;
      for (const area of document.querySelectorAll("main .overflow-auto")) area.scrollTop = 0;
      return 1;)js");
  }

  // Waits for the done view and gives what it shows, every notice group
  // opened as a person reading its names would (closed, it draws none).
  json done_view() {
    // The dl of figures marks the done view. After a retry the old dl may still be on the page, so
    // callers that retry wait for a new heading instead of using this helper.
    program().wait_for(R"js(document.querySelector("dl") && document.querySelector("h1"))js", "the done view");
    program().page(R"js(
      for (const group of document.querySelectorAll("section[aria-label='Avisos'] details")) {
        if (!group.open) group.querySelector("summary").click();
      }
      return 1;)js");
    // The names are drawn after the click rather than with it, so reading at once could miss them.
    // With no notice groups, every() on an empty list is true and the wait ends immediately.
    program().wait_for(R"js([...document.querySelectorAll("section[aria-label='Avisos'] details")]
      .every((group) => group.querySelector("ul li")))js", "the notice groups' names");
    return program().page(DONE_VIEW);
  }

  std::unique_ptr<testing::ProgramWindow> program_;
};


// A folder as a camera, a music player and a phone leave it, with the
// things a person does not mean to convert.
struct MixedFolder {
  // Declared before folder, whose initial value is built from it. It owns everything on disk, so
  // the files live as long as this object does.
  testing::TempDir root;
  fs::path folder = root.path() / "Sesión de fotos y música";

  // Leaves eleven files in the folder: seven to convert, two to be rejected with a reason
  // (notas.txt and pantalla.grabacion) and two to be passed over in silence (.oculto.jpg and
  // desktop.ini). A tool that fails throws here, so no test runs on half a folder.
  MixedFolder() {
    // Creates the outer folder as well as the inner one, which the direct writes below need.
    fs::create_directories(folder / "Música");
    // Taken sideways: stored 48 × 24, red on the left, to be shown turned a
    // quarter clockwise (orientation 6), so upright it is 24 × 48, red on top.
    write("retrato.jpg", testing::encode_jpeg(testing::two_halves(48, 24, {220, 30, 30}, {30, 30, 220}),
                                              testing::exif_with_orientation(6)));
    // Opaque green on the left, fully transparent red on the right.
    write("paisaje.png", testing::encode_png(testing::two_halves(40, 20, {0, 140, 0, 255}, {255, 0, 0, 0})));
    write("flor.heic", testing::encode_heic(testing::two_halves(64, 48, {230, 200, 40}, {90, 40, 160})));
    // Kept beside the dropped folder, not in it, so the cover is never counted as a picture to
    // convert.
    const fs::path cover = root.path() / "carátula.png";
    testing::TempDir::write_at(cover, bytes(testing::encode_png(testing::two_halves(32, 32, {10, 10, 200},
                                                                                        {200, 200, 10}))));
    // 96 kHz: above what MP3 can hold.
    if (!testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=96000", "-i",
                          cover.string(), "-map", "0:a", "-map", "1:v", "-c:a", "flac", "-sample_fmt", "s32",
                          "-c:v", "png", "-disposition:v", "attached_pic", "-metadata", "title=Tema de prueba",
                          "-metadata", "artist=Trío Velmarind", "-metadata", "album=Ensayos",
                          (folder / "Música" / "tema.flac").string()}) ||
        !testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:duration=1:sample_rate=44100", "-c:a",
                          "libmp3lame", "-b:a", "128k", "-metadata", "title=Canción corta",
                          (folder / "canción.mp3").string()}) ||
        !make_video(folder / "video con sonido.mp4", true) || !make_video(folder / "sin sonido.mp4", false)) {
      throw std::runtime_error("ffmpeg could not make the sounds and videos");
    }
    // A silent video whose extension says nothing: its content sets it aside.
    fs::copy_file(folder / "sin sonido.mp4", folder / "pantalla.grabacion");
    // An ordinary file of the wrong kind has to be reported to the person, unlike the hidden file
    // and the system file written next, which must not be mentioned at all.
    write("notas.txt", "Lista de temas para el ensayo.\n");
    write(".oculto.jpg", testing::encode_jpeg(testing::two_halves(8, 8, {0, 0, 0}, {255, 255, 255})));
    write("desktop.ini", "[.ShellClassInfo]\nIconResource=C:\\foto.ico,0\n");
  }

  // Also used later to put sound into a video that had none, at the same path. Gives back whether
  // ffmpeg succeeded and leaves the reaction to the caller.
  static bool make_video(const fs::path& file, bool with_sound) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1"};
    if (with_sound) {
      // 96 kHz is above the MP3 limit, so converting this sound must bring a resampling notice.
      // The audio codec follows the last input, which makes it an option of the output file.
      args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=330:duration=1:sample_rate=96000", "-c:a", "aac"});
    }
    args.insert(args.end(), {"-c:v", "mpeg4", "-shortest", file.string()});
    return testing::ffmpeg(args);
  }

  // Built from a range, so zero bytes inside the encoded data are kept and do not end the string.
  static std::string bytes(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }
  void write(const std::string& name, const std::vector<std::uint8_t>& data) const { write(name, bytes(data)); }
  void write(const std::string& name, const std::string& data) const {
    testing::TempDir::write_at(folder / name, data);
  }
  fs::path operator/(const std::string& name) const { return folder / name; }
};

TEST_F(E2eConversion, AFolderDroppedConvertsByKindAndByFileIntoFilesThatOpenElsewhere) {
  const MixedFolder files;
  EXPECT_EQ(program().heading(), "Soltá tus archivos o carpetas");
  program().screenshot("01-drop-view");

  // The callback looks at the page while the files still hover over it; by the time drop returns
  // they have been released.
  program().drop({files.folder}, [&] {
    program().wait_for(R"js(document.querySelector("[data-hover=true]"))js", "the drop frame to light up");
    EXPECT_EQ(program().heading(), "Soltalos acá");
    program().screenshot("02-drop-view-hovering");
  });
  program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");

  // Both lists open, as a person checks what came in.
  program().click("//section[.//h2[.='Imágenes']]//button[contains(., 'Ver y ajustar archivos')]");
  program().click("//section[.//h2[.='Audio']]//button[contains(., 'Ver y ajustar archivos')]");
  program().click("//summary[.='Ver cuáles']");
  // The rejected rows appear after their summary is opened, and the reading below would find an
  // empty list without this wait.
  program().wait_for(R"js(document.querySelector("[role=alert] details li"))js", "the rejected files' rows");
  // One script reads the whole view, so the texts compared below belong to the same moment.
  const json ready = program().page(READY_VIEW);
  scroll_to_top();
  program().screenshot("03-ready-view");

  // Three pictures and four sounds. The two videos that go to the audio card are part of the
  // count, the two rejected files are not.
  EXPECT_EQ(ready["title"], "7 archivos listos");
  EXPECT_EQ(ready["status"], "En espera");
  ASSERT_EQ(ready["cards"].size(), 2u);
  const json& images = ready["cards"][0];
  const json& sounds = ready["cards"][1];
  EXPECT_EQ(images["title"], "Imágenes");
  // The expected total is added up from the sources on disk, so the page's sum and its rounding
  // are both checked.
  EXPECT_EQ(images["count"], "3 archivos · " + size_text(size_of(files / "retrato.jpg") +
                                                          size_of(files / "paisaje.png") +
                                                          size_of(files / "flor.heic")));
  EXPECT_EQ(images["hint"], "Se conservan el perfil de color, los metadatos y la transparencia.");
  EXPECT_EQ(sounds["title"], "Audio");
  EXPECT_EQ(sounds["count"], "4 archivos · " + size_text(size_of(files / "Música/tema.flac") +
                                                          size_of(files / "canción.mp3") +
                                                          size_of(files / "video con sonido.mp4") +
                                                          size_of(files / "sin sonido.mp4")));
  // Keyed by name because the order of the rows is not part of what is tested. A repeated name
  // would collapse here, which is why the row counts are checked per card as well.
  std::map<std::string, json> rows;
  for (const auto& card : ready["cards"]) {
    for (const auto& row : card["rows"]) rows[row["name"]] = row;
  }
  EXPECT_THAT(images["rows"].size(), 3u);
  EXPECT_THAT(sounds["rows"].size(), 4u);
  for (const char* name : {"retrato.jpg", "paisaje.png", "flor.heic", "tema.flac", "canción.mp3",
                           "video con sonido.mp4", "sin sonido.mp4"}) {
    ASSERT_TRUE(rows.contains(name)) << name;
  }
  EXPECT_EQ(rows["tema.flac"]["size"], size_text(size_of(files / "Música/tema.flac")));
  EXPECT_EQ(rows["retrato.jpg"]["size"], size_text(size_of(files / "retrato.jpg")));
  EXPECT_TRUE(rows["video con sonido.mp4"]["video"]);
  // A silent video with a known extension is accepted at this point and fails later, in the run.
  // The copy with the unknown extension is looked into now and rejected at once.
  EXPECT_TRUE(rows["sin sonido.mp4"]["video"]);
  EXPECT_FALSE(rows["canción.mp3"]["video"]);

  ASSERT_EQ(ready["alerts"].size(), 1u);
  EXPECT_EQ(ready["alerts"][0], "2 archivos quedaron afuera. Soltá imágenes, audio o video.");
  // Compared in no particular order: what matters is which files were refused and the reason
  // beside each.
  EXPECT_THAT(ready["rejected"].get<std::vector<std::vector<std::string>>>(),
              UnorderedElementsAre(ElementsAre("notas.txt", "No es imagen, audio ni video"),
                                   ElementsAre("pantalla.grabacion",
                                               "Es un video sin sonido: no hay audio para extraer")));
  const std::string body = ready["body"];
  EXPECT_EQ(body.find(".oculto"), std::string::npos) << "hidden files are passed over";
  EXPECT_EQ(body.find("desktop.ini"), std::string::npos);
  EXPECT_EQ(ready["save"], "Guardar en " + program().default_output_dir().string());
  // Pairs that begin with a string make the JSON library build an object here, where a flat list
  // of strings would give an array.
  EXPECT_EQ(ready["convert"], json({{"text", "Convertir 7 archivos"}, {"disabled", false}}));

  // Photos to JPEG at the compact preset, but the portrait to PNG; sounds to
  // MP3 at the balanced preset.
  program().click("//section[.//h2[.='Imágenes']]//select[not(@aria-label)]/option[.='JPEG']");
  program().click("//section[.//h2[.='Imágenes']]//label[.='Compacta']");
  // A choice made for one file must win over the card's JPEG, chosen just before.
  program().click("//select[@aria-label='Formato de retrato.jpg']/option[.='PNG']");
  // The selects of single files carry an aria-label such as "Formato de retrato.jpg", so asking
  // for one without it reaches the card's own format.
  program().click("//section[.//h2[.='Audio']]//select[not(@aria-label)]/option[.='MP3']");
  program().click("//section[.//h2[.='Audio']]//label[.='Balanceada']");
  // Choosing a quality never scrolls the window's page itself.
  EXPECT_EQ(program().page(R"js(return document.scrollingElement.scrollTop;)js"), 0);
  // Checks the cause as well as the effect: a page no taller than its window has nowhere to scroll
  // to.
  EXPECT_EQ(program().page(R"js(
    const root = document.scrollingElement;
    return root.scrollHeight <= root.clientHeight;)js"), true);
  const json chosen = program().page(READY_VIEW);
  scroll_to_top();
  program().screenshot("04-ready-view-chosen");
  EXPECT_EQ(chosen["cards"][0]["format"], "jpeg");
  EXPECT_EQ(chosen["cards"][0]["hint"],
            "JPEG siempre comprime con pérdida. “Máxima” usa la mejor calidad que permite.");
  EXPECT_EQ(chosen["cards"][1]["format"], "mp3");
  EXPECT_EQ(chosen["cards"][1]["hint"], "MP3 siempre comprime con pérdida. “Máxima” usa la mejor calidad que permite.");
  for (const auto& row : chosen["cards"][0]["rows"]) {
    // The portrait alone is marked as having its own format; the other rows have to follow the
    // card without being marked.
    EXPECT_EQ(row["own"], row["name"] == "retrato.jpg") << row.dump();
    EXPECT_EQ(row["format"], row["name"] == "retrato.jpg" ? "png" : "jpeg") << row.dump();
  }
  // Exactly one checked button per group, in the order of the page. The values also show that the
  // two cards keep separate presets.
  EXPECT_EQ(program().page(R"js(
    return [...document.querySelectorAll("input[type=radio]:checked")].map((i) => i.name + "=" + i.value);)js"),
            json({"preset-image=compact", "preset-audio=balanced"}));

  program().click("//button[.='Convertir 7 archivos']");
  const json done = done_view();
  program().screenshot("05-done-view-with-problems");

  const fs::path out = program().default_output_dir();
  // Seven files went in and six came out, the silent video being the one that failed. The song
  // from the inner folder lands directly beside the others, so the source's subfolders are not
  // rebuilt.
  EXPECT_EQ(testing::list_names(out),
            (std::vector<std::string>{"canción.mp3", "flor.jpg", "paisaje.jpg", "retrato.png", "tema.mp3",
                                      "video con sonido.mp3"}))
      << "only the outputs: no partial, probe, hidden or rejected file";

  EXPECT_EQ(done["title"], "Terminó con avisos");
  EXPECT_EQ(done["status"], "Aviso");
  // Summed over the six files that were converted; the failed video has no output and must not
  // count as space saved.
  std::int64_t saved = 0;
  for (const auto& [source, output] : std::vector<std::pair<std::string, std::string>>{
           {"retrato.jpg", "retrato.png"},
           {"paisaje.png", "paisaje.jpg"},
           {"flor.heic", "flor.jpg"},
           {"Música/tema.flac", "tema.mp3"},
           {"canción.mp3", "canción.mp3"},
           {"video con sonido.mp4", "video con sonido.mp3"}}) {
    // May be negative for a single file, as when the lossy portrait grows into a PNG, and still
    // has to enter the total.
    saved += size_of(files / source) - size_of(out / output);
  }
  ASSERT_EQ(done["figures"].size(), 3u);
  EXPECT_EQ(done["figures"][0], json({"Convertidos", "6"}));
  EXPECT_EQ(done["figures"][1][0], "Tiempo");
  // The duration changes from run to run, so just its form is checked: whole seconds.
  EXPECT_THAT(done["figures"][1][1].get<std::string>(), ::testing::MatchesRegex("[0-9]+ s"));
  // The label carries the sign and the figure the magnitude: a total of -2048 has to read "Espacio
  // extra" and "2.0 KB".
  EXPECT_EQ(done["figures"][2], json({saved >= 0 ? "Espacio ahorrado" : "Espacio extra", size_text(std::abs(saved))}));
  // The file copied as it was is canción.mp3, an MP3 asked to become an MP3.
  EXPECT_EQ(done["lines"], json({"Destino: " + out.string(),
                                 "1 archivo se copió sin recodificar: el contenido quedó idéntico al original."}));
  EXPECT_EQ(done["failuresHeading"], "1 archivo con problemas");
  // The inner list has three strings, so it stays an array: one failure row made of file name,
  // cause and advice.
  EXPECT_EQ(done["failures"],
            json({{"sin sonido.mp4", "No tiene pista de audio", "Es un video sin sonido: no hay audio para extraer."}}));
  EXPECT_EQ(done["noticesHeading"], "Ajustes aplicados");
  EXPECT_EQ(done["noticesLine"], "Estos archivos se convirtieron bien, pero el formato de destino exigió un cambio.");
  // Stops the test before the groups are indexed if one of them is missing.
  ASSERT_EQ(done["notices"].size(), 3u);
  // The note two files share comes first, as one group naming both.
  EXPECT_EQ(done["notices"][0][0], "Se ajustó la tasa de muestreo de 96000 Hz a 48000 Hz (límite del formato). (2 archivos)");
  // Position 0 of a group is its summary, so the names start at 1. Their order depends on which
  // job ended first and is left open.
  EXPECT_THAT((std::vector<std::string>{done["notices"][0][1], done["notices"][0][2]}),
              UnorderedElementsAre("tema.flac", "video con sonido.mp4"));
  // These groups name one file each, so neither has a claim to come before the other.
  EXPECT_THAT((std::vector<json>{done["notices"][1], done["notices"][2]}),
              UnorderedElementsAre(json({"El original (JPEG) ya tenía pérdida: se conservan sus píxeles tal cual, pero "
                                         "el archivo pesará más. (1 archivo)",
                                         "retrato.jpg"}),
                                   json({"JPEG no admite transparencia: se rellenó con fondo blanco. (1 archivo)",
                                         "paisaje.png"})));

  // Every output, opened again elsewhere.
  const auto portrait = testing::read_png(out / "retrato.png");
  // The picture is dereferenced below, so a file that cannot be read has to end the test here.
  ASSERT_TRUE(portrait);
  // The stored 48 × 24 has to come out as 24 × 48: the turn is made in the pixels themselves.
  EXPECT_EQ(portrait->width, 24u);
  EXPECT_EQ(portrait->height, 48u) << "turned upright";
  // Row 6 lies in the upper half and row 42 in the lower, both well away from the border at 24
  // where lossy compression mixes the two colours.
  EXPECT_TRUE(near(portrait->at(12, 6), {220, 30, 30, 255})) << "red on top";
  EXPECT_TRUE(near(portrait->at(12, 42), {30, 30, 220, 255}));
  // With the pixels already turned, a remaining tag of 6 would make a viewer turn them a second
  // time. No tag or the neutral value 1 are both right.
  EXPECT_THAT(testing::exiftool_tag(out / "retrato.png", "Orientation"), ::testing::AnyOf("", "1"))
      << "no reader turns it again";

  const auto landscape = testing::read_jpeg(out / "paisaje.jpg");
  ASSERT_TRUE(landscape);
  EXPECT_EQ(landscape->pixels.width, 40u);
  EXPECT_EQ(landscape->pixels.height, 20u);
  // Column 8 is in the left half and 32 in the right, clear of the border at 20, where subsampled
  // colour bleeds across.
  EXPECT_TRUE(near(landscape->pixels.at(8, 10), {0, 140, 0}));
  // The hidden colour under the transparent half is pure red, so dropping the alpha channel
  // without blending would give 255, 0, 0 here. The tight tolerance of 8 also rules out an
  // off-white fill.
  EXPECT_TRUE(near(landscape->pixels.at(32, 10), {255, 255, 255}, 8)) << "transparency flattened onto white";
  // A horizontal luma factor of 2 means the colour channels are stored at half the width.
  EXPECT_EQ(landscape->luma_h_sampling, 2) << "the compact preset subsamples colour";

  const auto flower = testing::read_jpeg(out / "flor.jpg");
  ASSERT_TRUE(flower);
  EXPECT_EQ(flower->pixels.width, 64u);
  EXPECT_EQ(flower->pixels.height, 48u);
  // The wider tolerance allows for two lossy steps, the HEIC source and then the JPEG output.
  EXPECT_TRUE(near(flower->pixels.at(12, 24), {230, 200, 40}, 32));
  EXPECT_TRUE(near(flower->pixels.at(52, 24), {90, 40, 160}, 32));

  const json song = testing::ffprobe(out / "tema.mp3");
  ASSERT_TRUE(song.is_object());
  const json& streams = song["streams"];
  // The sound and its cover: ffprobe reports an attached picture as a video stream.
  ASSERT_EQ(streams.size(), 2u) << song.dump();
  EXPECT_EQ(streams[0]["codec_name"], "mp3");
  // Down from the 96000 Hz of the source, in agreement with the notice shown on the page.
  EXPECT_EQ(streams[0]["sample_rate"], "48000");
  EXPECT_EQ(streams[1]["codec_type"], "video");
  EXPECT_EQ(streams[1]["disposition"]["attached_pic"], 1) << "the cover came along";
  EXPECT_EQ(song["format"]["tags"]["title"], "Tema de prueba");
  EXPECT_EQ(song["format"]["tags"]["artist"], "Trío Velmarind");
  EXPECT_EQ(song["format"]["tags"]["album"], "Ensayos");

  // Equal byte for byte, tags included, which a new encoding at the same bitrate would not give.
  EXPECT_EQ(testing::read_bytes(out / "canción.mp3"), testing::read_bytes(files / "canción.mp3"))
      << "an MP3 to MP3 is copied as it is";

  const json video_sound = testing::ffprobe(out / "video con sonido.mp3");
  ASSERT_TRUE(video_sound.is_object());
  // The moving picture must be left behind; taken for a cover, it would show up as a second
  // stream.
  ASSERT_EQ(video_sound["streams"].size(), 1u) << "only the sound: " << video_sound.dump();
  EXPECT_EQ(video_sound["streams"][0]["codec_name"], "mp3");
  EXPECT_EQ(video_sound["streams"][0]["sample_rate"], "48000");

  // No file manager on this desktop: opening the folder says why it could not,
  // in Spanish, with the step that fits (the folder is there).
  program().click("//button[contains(., 'Abrir carpeta de destino')]");
  // Kept for later: the same text must still be on the page after a retry.
  const std::string open_error =
      program().wait_for(R"js(text(document.querySelector("p[role=alert]")))js", "the open-error line");
  EXPECT_EQ(open_error,
            "No se pudo abrir: No hay ningún programa registrado para abrir carpetas. Instalá un administrador de "
            "archivos o elegí uno como predeterminado en la configuración del sistema, y probá de nuevo.");
  // The rectangle is relative to the visible window, so both edges inside its height mean the
  // person sees the whole line without scrolling.
  EXPECT_EQ(program().page(R"js(
    const line = document.querySelector("p[role=alert]").getBoundingClientRect();
    return line.top >= 0 && line.bottom <= window.innerHeight;)js"),
            true)
      << "the line was brought into view";
  program().screenshot("06-done-view-open-error");

  // Retried as it is, the silent video fails again, alone.
  program().click("//button[contains(., 'Reintentar')]");
  // The finished view is already on the page when the retry starts, so waiting for the figures
  // would return the old result. The heading changes from "Terminó con avisos", which tells the
  // new result from the old.
  program().wait_for(R"js(text(document.querySelector("h1")) === "No se pudo convertir")js", "the retry's done view");
  const json again = program().page(DONE_VIEW);
  program().screenshot("07-done-view-all-failed");
  EXPECT_EQ(again["status"], "Error");
  // The figures describe the retry alone. The six files converted before are no longer counted.
  EXPECT_EQ(again["figures"][0], json({"Convertidos", "0"}));
  EXPECT_EQ(again["failures"],
            json({{"sin sonido.mp4", "No tiene pista de audio", "Es un video sin sonido: no hay audio para extraer."}}));
  EXPECT_EQ(again["openError"], open_error) << "the open-error line lives as long as the view";

  // With sound put into it, the retry converts it to the format it had.
  ASSERT_TRUE(MixedFolder::make_video(files / "sin sonido.mp4", true));
  // The failed file is read again from its path, so the repaired video is picked up without a new
  // drop.
  program().click("//button[contains(., 'Reintentar')]");
  // Differs from the heading of the failed retry, so the wait cannot end on the view that is being
  // replaced.
  program().wait_for(R"js(text(document.querySelector("h1")) === "Listo")js", "the second retry's done view");
  const json fixed = program().page(DONE_VIEW);
  program().screenshot("08-done-view-ready");
  EXPECT_EQ(fixed["status"], "Terminado");
  EXPECT_EQ(fixed["figures"][0], json({"Convertido", "1"}));
  EXPECT_EQ(fixed["failures"], json::array());
  // The new sound is recorded at 96 kHz again, which brings back the resampling notice for this
  // one file.
  EXPECT_EQ(fixed["notices"].size(), 1u);
  const json retried = testing::ffprobe(out / "sin sonido.mp3");
  ASSERT_TRUE(retried.is_object()) << "the retried file is there";
  EXPECT_EQ(retried["streams"][0]["codec_name"], "mp3");
  // The six outputs of the first run plus this one, so the retries neither repeated nor renamed
  // earlier work.
  EXPECT_EQ(testing::list_names(out).size(), 7u);

  program().click("//button[contains(., 'Convertir más archivos')]");
  program().wait_for(R"js(text(document.querySelector("h1")) === "Soltá tus archivos o carpetas")js", "the drop view");
}

TEST_F(E2eConversion, ConvertingAgainRenamesSkipsOrOverwritesWhatIsAlreadyThere) {
  testing::TempDir root;
  const fs::path folder = root.path() / "Para convertir otra vez";
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& data) {
    testing::TempDir::write_at(folder / name, std::string(data.begin(), data.end()));
  };
  // Has to come before the first write, as the lambda above just fills the folder.
  fs::create_directories(folder);
  write("a.png", testing::encode_png(testing::two_halves(16, 8, {0, 0, 255, 255}, {0, 0, 0, 0})));
  write("b.jpg", testing::encode_jpeg(testing::two_halves(16, 8, {200, 100, 0}, {0, 100, 200})));
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "flac", (folder / "c.flac").string()}));
  // The program's default folder, which no one has created yet; the first run depends on that.
  const fs::path out = program().default_output_dir();

  // First run, into a folder that does not exist yet: nothing to ask.
  program().drop({folder});
  program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
  // With no output folder there can be no clash, so the question about existing files must not be
  // drawn at all.
  EXPECT_TRUE(program().page(READY_VIEW)["conflict"].is_null());
  // No format is chosen, so the defaults apply: the PNG and the FLAC keep their format and are
  // copied, while b.jpg becomes b.png.
  program().click("//button[.='Convertir 3 archivos']");
  const json first = done_view();
  EXPECT_EQ(first["title"], "Listo");
  EXPECT_EQ(first["figures"][0], json({"Convertidos", "3"}));
  EXPECT_EQ(first["lines"], json({"Destino: " + out.string(),
                                  "2 archivos se copiaron sin recodificar: el contenido quedó idéntico al original."}));
  // The JPEG is the one file that changes its extension, so later clashes are over b.png and not
  // b.jpg.
  EXPECT_EQ(testing::list_names(out), (std::vector<std::string>{"a.png", "b.png", "c.flac"}));

  // The same folder dropped on the result: the same three files, and the
  // notice counts what is already there.
  const auto again = [&](const char* policy) {
    program().drop({folder});
    // The old result is still on the page when the folder is dropped, so the heading of the new
    // list is what shows that the drop was taken in.
    program().wait_for(R"js(text(document.querySelector("h1")) === "3 archivos listos")js", "the ready view again");
    const json notice = program().wait_for(
        R"js(text([...document.querySelectorAll("p")].find((p) => p.textContent.includes("ya existe"))))js",
        "the conflict notice");
    // Still three on the later calls, when the folder also holds the numbered copies: the notice
    // counts the outputs that would clash, not the files lying there.
    EXPECT_EQ(notice, "3 archivos ya existen en el destino. Elegí qué hacer.");
    program().click(std::string("//div[@role='radiogroup' and @aria-label='Si el archivo ya existe']/label[.='") +
                    policy + "']");
    // Reads the choice back from the page, so a click that missed its label cannot pass unnoticed
    // and let the run use another policy.
    EXPECT_EQ(program().page(R"js(
      return [...document.querySelectorAll("[aria-label='Si el archivo ya existe'] input:checked")]
        .map((input) => text(input.closest("label")));)js"),
              json({policy}));
  };

  again("Renombrar");
  scroll_to_top();
  program().screenshot("09-ready-view-conflicts");
  program().click("//button[.='Convertir 3 archivos']");
  const json renamed = done_view();
  EXPECT_EQ(renamed["title"], "Listo");
  EXPECT_EQ(renamed["figures"][0], json({"Convertidos", "3"}));
  // The names taken by the first run stay, and the new outputs get "_1" before the extension.
  EXPECT_EQ(testing::list_names(out),
            (std::vector<std::string>{"a.png", "a_1.png", "b.png", "b_1.png", "c.flac", "c_1.flac"}));
  // A renamed copy is still a plain copy of its source.
  EXPECT_EQ(testing::read_bytes(out / "a_1.png"), testing::read_bytes(folder / "a.png"));
  // Here both files come from converting the same JPEG, so the equality also says that the
  // conversion gives the same bytes twice.
  EXPECT_EQ(testing::read_bytes(out / "b_1.png"), testing::read_bytes(out / "b.png"));

  // Skipped outputs stay exactly as they are, even one that is no longer a picture.
  testing::TempDir::write_at(out / "a.png", "cambiado a mano");
  // Taken before the run, as the reference for a skipped file that was not altered by hand.
  const auto kept_b = testing::read_bytes(out / "b.png");
  again("Omitir");
  program().click("//button[.='Convertir 3 archivos']");
  const json skipped = done_view();
  program().screenshot("10-done-view-skipped");
  EXPECT_EQ(skipped["title"], "Listo");
  EXPECT_EQ(skipped["status"], "Terminado");
  // A skipped file counts neither as converted nor as a problem, so the figure is 0 and the
  // heading is still the one of success.
  EXPECT_EQ(skipped["figures"][0], json({"Convertidos", "0"}));
  EXPECT_EQ(skipped["lines"],
            json({"Destino: " + out.string(), "3 archivos se omitieron porque ya existían."}));
  // The hand-written text has to survive byte for byte. Its content is not a PNG, so this also
  // shows that a skip goes by the name and not by what the file holds.
  EXPECT_EQ(testing::read_bytes(out / "a.png"), std::vector<std::uint8_t>({'c', 'a', 'm', 'b', 'i', 'a', 'd', 'o', ' ',
                                                                            'a', ' ', 'm', 'a', 'n', 'o'}));
  EXPECT_EQ(testing::read_bytes(out / "b.png"), kept_b);
  // The three outputs of the first run and their three numbered copies, with nothing added.
  EXPECT_EQ(testing::list_names(out).size(), 6u);

  // Overwritten ones are replaced in place, and nothing is numbered.
  again("Sobrescribir");
  program().click("//button[.='Convertir 3 archivos']");
  const json overwritten = done_view();
  EXPECT_EQ(overwritten["title"], "Listo");
  EXPECT_EQ(overwritten["figures"][0], json({"Convertidos", "3"}));
  // The hand-written text is gone and the source picture is back under the same name.
  EXPECT_EQ(testing::read_bytes(out / "a.png"), testing::read_bytes(folder / "a.png"));
  const auto b = testing::read_png(out / "b.png");
  ASSERT_TRUE(b);
  // Column 3 is in the left, orange half of the 16-pixel picture, and a JPEG source gives a fully
  // opaque result.
  EXPECT_TRUE(near(b->at(3, 4), {200, 100, 0, 255}));
  EXPECT_EQ(testing::read_bytes(out / "c.flac"), testing::read_bytes(folder / "c.flac"));
  // The numbered copies of the earlier run stay, and no "_2" appears beside them.
  EXPECT_EQ(testing::list_names(out),
            (std::vector<std::string>{"a.png", "a_1.png", "b.png", "b_1.png", "c.flac", "c_1.flac"}));
}

TEST_F(E2eConversion, ACancelledRunFinishesTheJobsAtWorkAndStartsNoOther) {
  // Enough one-minute tracks to keep every worker of the run busy several
  // times over (a run takes four fifths of the processors).
  const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  // Integer division rounds down: 8 processors give 6 workers, and a single one would give 0
  // without the lower bound of 1.
  const int workers = std::max(1, static_cast<int>(processors * 4 / 5));
  // Four rounds of work for the pool, and at least 12 tracks: 6 workers get 24. If the workers
  // could take everything at once, a cancelled run would leave nothing unstarted to check.
  const int total = std::max(12, 4 * workers);
  testing::TempDir root;
  const fs::path folder = root.path() / "Discografía";
  fs::create_directories(folder);
  const fs::path track = root.path() / "pista.flac";
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-ac", "2", "-c:a", "flac",
                               "-metadata", "title=Pista", track.string()}));
  // Links share one file's data, so dozens of minute-long tracks cost no extra space. They need
  // the same file system, which the common root gives them.
  for (int i = 1; i <= total; ++i) fs::create_hard_link(track, folder / fmt::format("pista {:02}.flac", i));
  const fs::path out = program().default_output_dir();

  program().drop({folder});
  program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
  program().click("//section[.//h2[.='Audio']]//select[not(@aria-label)]/option[.='MP3']");
  program().click(fmt::format("//button[.='Convertir {} archivos']", total));

  // Watches the output folder and the running view together until the run
  // has ended: a file under its final name never changes after it appears.
  std::map<std::string, std::uintmax_t> finished;  // final name → size when first seen
  std::set<std::string> started;                   // final names seen as partial files
  std::set<std::string> at_cancel;
  std::vector<json> views;
  bool cancelled = false;
  bool shot = false;
  // Bounds the watch, so a run that never ends fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  const std::string partial_mark = ".partial.";
  while (std::chrono::steady_clock::now() < deadline) {
    // The folder may not exist in the first rounds. With an error code the iterator is then simply
    // empty, where the other form would throw.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out, ec)) {
      const std::string name = entry.path().filename().string();
      const auto mark = name.find(partial_mark);
      // A partial file is hidden and carries the mark before its extension. ".pista
      // 01.partial.mp3" has the mark at 9, so the pieces "pista 01" and "mp3" join into the final
      // name "pista 01.mp3".
      if (name.starts_with(".") && mark != std::string::npos) {
        started.insert(name.substr(1, mark - 1) + "." + name.substr(mark + partial_mark.size()));
        continue;
      }
      const auto size = entry.file_size(ec);
      // A file can go away between being listed and being measured; it is passed over this time
      // round.
      if (ec) continue;
      // emplace keeps the first size seen and later rounds compare with it. A file still being
      // written under its final name would grow between two looks.
      const auto [seen, fresh] = finished.emplace(name, size);
      EXPECT_EQ(seen->second, size) << name << " changed under its final name";
    }
    // Gives null in two cases: when the done view is up and when no progress bar has been drawn
    // yet.
    const json view = program().page(R"js(
      if (document.querySelector("dl")) return null;
      const bar = document.querySelector("[role=progressbar]");
      return bar && {
        title: text(document.querySelector("h1")),
        percent: text(document.querySelector("h1").parentElement.querySelector(":scope > span")),
        value: Number(bar.getAttribute("aria-valuenow")),
        filled: bar.querySelectorAll("i.f").length,
        cells: bar.querySelectorAll("i").length,
        line: text(document.querySelector("p.num")),
      };)js");
    // The null counts as the end just when a running view was seen before; otherwise the run has
    // not shown itself yet.
    if (view.is_null() && !views.empty()) break;  // the done view
    if (view.is_object()) {
      // One picture of the run is enough, and it is taken once at least one file is finished.
      if (!shot && !view["title"].get<std::string>().starts_with("0 ")) {
        program().screenshot("11-running-view");
        shot = true;
      }
      views.push_back(view);
    }
    if (!cancelled && !started.empty()) {
      // Jobs are at work: cancel now, as a person would.
      at_cancel = started;
      // The names at work were copied before this click, so those jobs had surely begun when the
      // cancel arrived. The watch then goes on, to see how the run winds down.
      program().click("//button[.='Cancelar']");
      cancelled = true;
    }
    // A short pause keeps the watch from hogging a processor while still catching partial files
    // that live briefly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(cancelled) << "no job was ever seen at work";
  const json done = done_view();
  program().screenshot("12-done-view-cancelled");

  // The running view, every time it was looked at, agreed with itself.
  std::set<int> counts;
  // The count in the title is taken as given, and the other parts of the same view have to follow
  // from it.
  for (const auto& view : views) {
    const std::string title = view["title"];
    int done_count = -1;
    ASSERT_EQ(std::sscanf(title.c_str(), "%d de", &done_count), 1) << title;
    // sscanf reads just the leading number, so the whole title is rebuilt to check the total and
    // the wording too.
    EXPECT_EQ(title, fmt::format("{} de {} archivos", done_count, total));
    counts.insert(done_count);
    // Rounds halves up: 3 of 24 is 12.5 and must show as 13%, and 1 of 24 is 4.17 and shows as 4%.
    const int percent = static_cast<int>(std::floor(100.0 * done_count / total + 0.5));
    EXPECT_EQ(view["percent"], fmt::format("{}%", percent));
    EXPECT_EQ(view["value"], percent);
    EXPECT_EQ(view["cells"], 40);
    // Cells are filled rounding down from the rounded percent: 13% of 40 is 5.2, so 5 are lit. The
    // bar is full at 100% and not before.
    EXPECT_EQ(view["filled"], percent * 40 / 100);
    const std::string line = view["line"];
    if (done_count == 0) {
      // Before the first file ends there is nothing to base an estimate on, so the preparing text
      // is allowed and the form of the remaining time is left open.
      EXPECT_THAT(line, ::testing::AnyOf("Preparando", ::testing::MatchesRegex("[0-9]+ en paralelo · quedan .*")));
    } else {
      // Accepts forms such as "45 s" and "2 min 05 s", with the seconds in two digits once minutes
      // are shown.
      EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]+ en paralelo · quedan [0-9]+ (min [0-9][0-9] )?s"));
    }
  }
  // The set is ordered, so its last element is the highest count seen.
  EXPECT_GT(*counts.rbegin(), 0) << "the running view advanced";

  const std::vector<std::string> outputs = testing::list_names(out);
  // Counted from the files on disk, so the page's figures below are checked against something the
  // page did not supply.
  const auto converted = static_cast<int>(outputs.size());
  EXPECT_THAT(outputs, ::testing::Each(::testing::MatchesRegex("pista [0-9]+\\.mp3"))) << "no partial file is left";
  // binary_search needs sorted names, the order that the exact comparisons of list_names in the
  // other tests rely on as well.
  for (const auto& name : at_cancel) {
    EXPECT_TRUE(std::ranges::binary_search(outputs, name)) << name << " was at work when cancelled and finished";
  }
  // Wider than the check before it: a job seen starting around or after the click must also have
  // been carried through, not dropped halfway.
  for (const auto& name : started) EXPECT_TRUE(std::ranges::binary_search(outputs, name)) << name;
  EXPECT_LT(converted, total) << "the rest were never started";
  for (const auto& name : outputs) {
    const json probe = testing::ffprobe(out / name);
    ASSERT_TRUE(probe.is_object()) << name;
    EXPECT_EQ(probe["streams"][0]["codec_name"], "mp3") << name;
    // The source lasts 60 seconds, so an encoder stopped by the cancel would leave a clearly
    // shorter file. The margin covers the padding that MP3 adds.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 60.0, 0.2) << name << " is whole";
  }

  EXPECT_EQ(done["title"], "Conversión cancelada");
  EXPECT_EQ(done["status"], "Aviso");
  // Singular for exactly one; zero takes the plural, as in "Convertidos 0".
  EXPECT_EQ(done["figures"][0], json({converted == 1 ? "Convertido" : "Convertidos", std::to_string(converted)}));
  // Everything that was dropped is accounted for: what has no output must appear in the line about
  // files left unconverted.
  const int unconverted = total - converted;
  EXPECT_EQ(done["lines"], json({"Destino: " + out.string(),
                                 unconverted == 1 ? std::string("1 archivo quedó sin convertir.")
                                                  : fmt::format("{} archivos quedaron sin convertir.", unconverted)}));
  // Jobs that never started are not problems, so they must not be offered as failures.
  EXPECT_EQ(done["failures"], json::array());
}

TEST_F(E2eConversion, AFileWhereTheOutputFolderShouldBeSendsThePersonBackToChooseAnother) {
  testing::TempDir root;
  const fs::path folder = root.path() / "Una foto";
  const auto png = testing::encode_png(testing::two_halves(8, 8, {1, 2, 3}, {4, 5, 6}));
  fs::create_directories(folder);
  testing::TempDir::write_at(folder / "foto.png", std::string(png.begin(), png.end()));
  const fs::path out = program().default_output_dir();
  // The parent has to exist so that a plain file can be put at the very path where the program
  // wants its folder.
  fs::create_directories(out.parent_path());
  testing::TempDir::write_at(out, "no soy una carpeta\n");

  program().drop({folder});
  program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
  program().click("//button[.='Convertir 1 archivo']");
  // The error card is told from other alerts by its err class. The folder is found to be unusable
  // when the run is asked for, not when the files are dropped.
  const json alert = program().wait_for(R"js(text(document.querySelector("[role=alert].err p")))js", "the error card");
  EXPECT_EQ(alert, out.string() + " es un archivo, no una carpeta. Elegí otra carpeta de destino.");
  const json ready = program().page(READY_VIEW);
  program().screenshot("13-ready-view-folder-error");
  EXPECT_EQ(ready["title"], "1 archivo listo");
  EXPECT_EQ(ready["status"], "Error");
  // The files are still listed and the button still works, so the person just has to pick another
  // folder.
  EXPECT_EQ(ready["convert"], json({{"text", "Convertir 1 archivo"}, {"disabled", false}}));
  // Compares the length alone, which is enough to notice a file that was emptied, replaced or
  // removed.
  EXPECT_EQ(testing::read_bytes(out).size(), std::string("no soy una carpeta\n").size()) << "the file is untouched";

  // Another folder, chosen in the real dialog, clears the message and works.
  const fs::path other = root.path() / "Otra salida";
  fs::create_directories(other);
  program().choose_in_dialog("//button[.='Elegir otra carpeta']", other);
  // Dumping the text as JSON gives a quoted and escaped string that is also a valid JavaScript
  // literal, whatever characters the temporary path contains.
  program().wait_for("text([...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Guardar en'))) === " +
                         json("Guardar en " + other.string()).dump(),
                     "the chosen folder");
  // The message was about the old folder and would mislead once another is chosen.
  EXPECT_TRUE(program().page(READY_VIEW)["alerts"].empty());
  program().click("//button[.='Convertir 1 archivo']");
  EXPECT_EQ(done_view()["title"], "Listo");
  // The output goes to the chosen folder under its plain name, so nothing there made the program
  // number it.
  EXPECT_EQ(testing::list_names(other), std::vector<std::string>{"foto.png"});
}

// A photo cut short in copying is not counted as converted: it shows among
// the failures as damaged, and only the whole picture reaches the folder.
TEST_F(E2eConversion, ADamagedPhotoIsAmongTheFailuresOfTheDoneView) {
  testing::TempDir root;
  const fs::path folder = root.path() / "Fotos copiadas";
  fs::create_directories(folder);
  const auto jpeg = testing::encode_jpeg(testing::busy_picture(160, 120));
  // The first half of the bytes keeps the JPEG's beginning, so the file is accepted as a picture
  // when dropped and the damage comes to light in the run.
  testing::TempDir::write_at(folder / "cortada.jpg", std::string(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
  const auto png = testing::encode_png(testing::two_halves(8, 8, {1, 2, 3}, {4, 5, 6}));
  testing::TempDir::write_at(folder / "entera.png", std::string(png.begin(), png.end()));

  program().drop({folder});
  program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
  // WEBP differs from both sources, so neither file can be passed on as a plain copy and the cut
  // picture really has to be decoded.
  program().click("//section[.//h2[.='Imágenes']]//select[not(@aria-label)]/option[.='WEBP']");
  program().click("//button[.='Convertir 2 archivos']");
  const json done = done_view();
  program().screenshot("14-done-view-damaged-photo");
  // The heading counts the whole picture alone; a half-decoded photo must not raise it to 2.
  EXPECT_EQ(done["figures"][0], json({"Convertido", "1"}));
  EXPECT_EQ(done["failuresHeading"], "1 archivo con problemas");
  EXPECT_EQ(done["failures"], json({{"cortada.jpg", "Archivo dañado",
                                     "Probá abrirlo en otro programa. Si no abre, buscá otra copia."}}));
  EXPECT_EQ(testing::list_names(program().default_output_dir()), std::vector<std::string>{"entera.webp"})
      << "no output and no partial file of the damaged photo";
}

}  // namespace
}  // namespace velmarind
