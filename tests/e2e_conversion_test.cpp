// The whole program as a person uses it, in its real window under a private
// Xvfb: a folder of real photos, sounds and videos dragged from another
// window onto the page, formats chosen per kind and per file, a run, and
// every output opened again with readers that share nothing with the
// program; a failing file retried; opening the folder without a file
// manager; a folder check that fails.

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/media_files.hpp"
#include "support/program_window.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace velmarind {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// The page's own way of writing a size (binary units, one decimal below 10).
std::string size_text(std::int64_t n) {
  const double a = std::fabs(static_cast<double>(n));
  if (a < 1024) return fmt::format("{} B", n);
  double v = a / 1024;
  const char* units[] = {"KB", "MB", "GB", "TB"};
  int unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{}{} {}", n < 0 ? "-" : "", v < 10 ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", v),
                     units[unit]);
}

std::int64_t size_of(const fs::path& file) { return static_cast<std::int64_t>(fs::file_size(file)); }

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

class E2eConversion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = testing::XvfbDisplay::start();
    if (!display) throw std::runtime_error(display.error());
    display_ = new testing::XvfbDisplay(std::move(*display));
  }
  static void TearDownTestSuite() { delete display_; }

  void SetUp() override {
    program_ = std::make_unique<testing::ProgramWindow>(VELMARIND_AUTOMATION_PROGRAM, VELMARIND_DRAG_SOURCE);
  }
  void TearDown() override { program_.reset(); }

  testing::ProgramWindow& program() { return *program_; }

  // Back to the top of the view. The document itself is put back too: the
  // quality control's hidden radio inputs reach below the window, so the
  // document can scroll, and clicking a quality scrolls it.
  void scroll_to_top() {
    program().page(R"js(
      document.scrollingElement.scrollTop = 0;
      for (const area of document.querySelectorAll("main .overflow-auto")) area.scrollTop = 0;
      return 1;)js");
  }

  // Waits for the done view and gives what it shows.
  json done_view() {
    program().wait_for(R"js(document.querySelector("dl") && document.querySelector("h1"))js", "the done view");
    return program().page(DONE_VIEW);
  }

  static testing::XvfbDisplay* display_;
  std::unique_ptr<testing::ProgramWindow> program_;
};

testing::XvfbDisplay* E2eConversion::display_ = nullptr;

// A folder as a camera, a music player and a phone leave it, with the
// things a person does not mean to convert.
struct MixedFolder {
  testing::TempDir root;
  fs::path folder = root.path() / "Sesión de fotos y música";

  MixedFolder() {
    fs::create_directories(folder / "Música");
    // Taken sideways: stored 48 × 24, red on the left, to be shown turned a
    // quarter clockwise (orientation 6), so upright it is 24 × 48, red on top.
    write("retrato.jpg", testing::encode_jpeg(testing::two_halves(48, 24, {220, 30, 30}, {30, 30, 220}),
                                              testing::exif_with_orientation(6)));
    // Opaque green on the left, fully transparent red on the right.
    write("paisaje.png", testing::encode_png(testing::two_halves(40, 20, {0, 140, 0, 255}, {255, 0, 0, 0})));
    write("flor.heic", testing::encode_heic(testing::two_halves(64, 48, {230, 200, 40}, {90, 40, 160})));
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
    write("notas.txt", "Lista de temas para el ensayo.\n");
    write(".oculto.jpg", testing::encode_jpeg(testing::two_halves(8, 8, {0, 0, 0}, {255, 255, 255})));
    write("desktop.ini", "[.ShellClassInfo]\nIconResource=C:\\foto.ico,0\n");
  }

  static bool make_video(const fs::path& file, bool with_sound) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1"};
    if (with_sound) {
      args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=330:duration=1:sample_rate=96000", "-c:a", "aac"});
    }
    args.insert(args.end(), {"-c:v", "mpeg4", "-shortest", file.string()});
    return testing::ffmpeg(args);
  }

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
  const json ready = program().page(READY_VIEW);
  scroll_to_top();
  program().screenshot("03-ready-view");

  EXPECT_EQ(ready["title"], "7 archivos listos");
  EXPECT_EQ(ready["status"], "En espera");
  ASSERT_EQ(ready["cards"].size(), 2u);
  const json& images = ready["cards"][0];
  const json& sounds = ready["cards"][1];
  EXPECT_EQ(images["title"], "Imágenes");
  EXPECT_EQ(images["count"], "3 archivos · " + size_text(size_of(files / "retrato.jpg") +
                                                          size_of(files / "paisaje.png") +
                                                          size_of(files / "flor.heic")));
  EXPECT_EQ(images["hint"], "Se conservan el perfil de color, los metadatos y la transparencia.");
  EXPECT_EQ(sounds["title"], "Audio");
  EXPECT_EQ(sounds["count"], "4 archivos · " + size_text(size_of(files / "Música/tema.flac") +
                                                          size_of(files / "canción.mp3") +
                                                          size_of(files / "video con sonido.mp4") +
                                                          size_of(files / "sin sonido.mp4")));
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
  EXPECT_TRUE(rows["sin sonido.mp4"]["video"]);
  EXPECT_FALSE(rows["canción.mp3"]["video"]);

  ASSERT_EQ(ready["alerts"].size(), 1u);
  EXPECT_EQ(ready["alerts"][0], "2 archivos quedaron afuera. Soltá imágenes, audio o video.");
  EXPECT_THAT(ready["rejected"].get<std::vector<std::vector<std::string>>>(),
              UnorderedElementsAre(ElementsAre("notas.txt", "No es imagen, audio ni video"),
                                   ElementsAre("pantalla.grabacion",
                                               "Es un video sin sonido: no hay audio para extraer")));
  const std::string body = ready["body"];
  EXPECT_EQ(body.find(".oculto"), std::string::npos) << "hidden files are passed over";
  EXPECT_EQ(body.find("desktop.ini"), std::string::npos);
  EXPECT_EQ(ready["save"], "Guardar en " + program().default_output_dir().string());
  EXPECT_EQ(ready["convert"], json({{"text", "Convertir 7 archivos"}, {"disabled", false}}));

  // Photos to JPEG at the compact preset, but the portrait to PNG; sounds to
  // MP3 at the balanced preset.
  program().click("//section[.//h2[.='Imágenes']]//select[not(@aria-label)]/option[.='JPEG']");
  program().click("//section[.//h2[.='Imágenes']]//label[.='Compacta']");
  program().click("//select[@aria-label='Formato de retrato.jpg']/option[.='PNG']");
  program().click("//section[.//h2[.='Audio']]//select[not(@aria-label)]/option[.='MP3']");
  program().click("//section[.//h2[.='Audio']]//label[.='Balanceada']");
  const json chosen = program().page(READY_VIEW);
  scroll_to_top();
  program().screenshot("04-ready-view-chosen");
  EXPECT_EQ(chosen["cards"][0]["format"], "jpeg");
  EXPECT_EQ(chosen["cards"][0]["hint"],
            "JPEG siempre comprime con pérdida. “Máxima” usa la mejor calidad que permite.");
  EXPECT_EQ(chosen["cards"][1]["format"], "mp3");
  EXPECT_EQ(chosen["cards"][1]["hint"], "MP3 siempre comprime con pérdida. “Máxima” usa la mejor calidad que permite.");
  for (const auto& row : chosen["cards"][0]["rows"]) {
    EXPECT_EQ(row["own"], row["name"] == "retrato.jpg") << row.dump();
    EXPECT_EQ(row["format"], row["name"] == "retrato.jpg" ? "png" : "jpeg") << row.dump();
  }
  EXPECT_EQ(program().page(R"js(
    return [...document.querySelectorAll("input[type=radio]:checked")].map((i) => i.name + "=" + i.value);)js"),
            json({"preset-image=compact", "preset-audio=balanced"}));

  program().click("//button[.='Convertir 7 archivos']");
  const json done = done_view();
  program().screenshot("05-done-view-with-problems");

  const fs::path out = program().default_output_dir();
  EXPECT_EQ(testing::list_names(out),
            (std::vector<std::string>{"canción.mp3", "flor.jpg", "paisaje.jpg", "retrato.png", "tema.mp3",
                                      "video con sonido.mp3"}))
      << "only the outputs: no partial, probe, hidden or rejected file";

  EXPECT_EQ(done["title"], "Terminó con avisos");
  EXPECT_EQ(done["status"], "Aviso");
  std::int64_t saved = 0;
  for (const auto& [source, output] : std::vector<std::pair<std::string, std::string>>{
           {"retrato.jpg", "retrato.png"},
           {"paisaje.png", "paisaje.jpg"},
           {"flor.heic", "flor.jpg"},
           {"Música/tema.flac", "tema.mp3"},
           {"canción.mp3", "canción.mp3"},
           {"video con sonido.mp4", "video con sonido.mp3"}}) {
    saved += size_of(files / source) - size_of(out / output);
  }
  ASSERT_EQ(done["figures"].size(), 3u);
  EXPECT_EQ(done["figures"][0], json({"Convertidos", "6"}));
  EXPECT_EQ(done["figures"][1][0], "Tiempo");
  EXPECT_THAT(done["figures"][1][1].get<std::string>(), ::testing::MatchesRegex("[0-9]+ s"));
  EXPECT_EQ(done["figures"][2], json({saved >= 0 ? "Espacio ahorrado" : "Espacio extra", size_text(std::abs(saved))}));
  EXPECT_EQ(done["lines"], json({"Destino: " + out.string(),
                                 "1 archivo se copió sin recodificar: el contenido quedó idéntico al original."}));
  EXPECT_EQ(done["failuresHeading"], "1 archivo con problemas");
  EXPECT_EQ(done["failures"],
            json({{"sin sonido.mp4", "No tiene pista de audio", "Es un video sin sonido: no hay audio para extraer."}}));
  EXPECT_EQ(done["noticesHeading"], "Ajustes aplicados");
  EXPECT_EQ(done["noticesLine"], "Estos archivos se convirtieron bien, pero el formato de destino exigió un cambio.");
  ASSERT_EQ(done["notices"].size(), 3u);
  // The note two files share comes first, as one group naming both.
  EXPECT_EQ(done["notices"][0][0], "Se ajustó la tasa de muestreo de 96000 Hz a 48000 Hz (límite del formato). (2 archivos)");
  EXPECT_THAT((std::vector<std::string>{done["notices"][0][1], done["notices"][0][2]}),
              UnorderedElementsAre("tema.flac", "video con sonido.mp4"));
  EXPECT_THAT((std::vector<json>{done["notices"][1], done["notices"][2]}),
              UnorderedElementsAre(json({"El original (JPEG) ya tenía pérdida: se conservan sus píxeles tal cual, pero "
                                         "el archivo pesará más. (1 archivo)",
                                         "retrato.jpg"}),
                                   json({"JPEG no admite transparencia: se rellenó con fondo blanco. (1 archivo)",
                                         "paisaje.png"})));

  // Every output, opened again elsewhere.
  const auto portrait = testing::read_png(out / "retrato.png");
  ASSERT_TRUE(portrait);
  EXPECT_EQ(portrait->width, 24u);
  EXPECT_EQ(portrait->height, 48u) << "turned upright";
  EXPECT_TRUE(near(portrait->at(12, 6), {220, 30, 30, 255})) << "red on top";
  EXPECT_TRUE(near(portrait->at(12, 42), {30, 30, 220, 255}));
  EXPECT_THAT(testing::exiftool_tag(out / "retrato.png", "Orientation"), ::testing::AnyOf("", "1"))
      << "no reader turns it again";

  const auto landscape = testing::read_jpeg(out / "paisaje.jpg");
  ASSERT_TRUE(landscape);
  EXPECT_EQ(landscape->pixels.width, 40u);
  EXPECT_EQ(landscape->pixels.height, 20u);
  EXPECT_TRUE(near(landscape->pixels.at(8, 10), {0, 140, 0}));
  EXPECT_TRUE(near(landscape->pixels.at(32, 10), {255, 255, 255}, 8)) << "transparency flattened onto white";
  EXPECT_EQ(landscape->luma_h_sampling, 2) << "the compact preset subsamples colour";

  const auto flower = testing::read_jpeg(out / "flor.jpg");
  ASSERT_TRUE(flower);
  EXPECT_EQ(flower->pixels.width, 64u);
  EXPECT_EQ(flower->pixels.height, 48u);
  EXPECT_TRUE(near(flower->pixels.at(12, 24), {230, 200, 40}, 32));
  EXPECT_TRUE(near(flower->pixels.at(52, 24), {90, 40, 160}, 32));

  const json song = testing::ffprobe(out / "tema.mp3");
  ASSERT_TRUE(song.is_object());
  const json& streams = song["streams"];
  ASSERT_EQ(streams.size(), 2u) << song.dump();
  EXPECT_EQ(streams[0]["codec_name"], "mp3");
  EXPECT_EQ(streams[0]["sample_rate"], "48000");
  EXPECT_EQ(streams[1]["codec_type"], "video");
  EXPECT_EQ(streams[1]["disposition"]["attached_pic"], 1) << "the cover came along";
  EXPECT_EQ(song["format"]["tags"]["title"], "Tema de prueba");
  EXPECT_EQ(song["format"]["tags"]["artist"], "Trío Velmarind");
  EXPECT_EQ(song["format"]["tags"]["album"], "Ensayos");

  EXPECT_EQ(testing::read_bytes(out / "canción.mp3"), testing::read_bytes(files / "canción.mp3"))
      << "an MP3 to MP3 is copied as it is";

  const json video_sound = testing::ffprobe(out / "video con sonido.mp3");
  ASSERT_TRUE(video_sound.is_object());
  ASSERT_EQ(video_sound["streams"].size(), 1u) << "only the sound: " << video_sound.dump();
  EXPECT_EQ(video_sound["streams"][0]["codec_name"], "mp3");
  EXPECT_EQ(video_sound["streams"][0]["sample_rate"], "48000");

  // No file manager on this desktop: opening the folder says why it could not.
  program().click("//button[contains(., 'Abrir carpeta de destino')]");
  const std::string open_error =
      program().wait_for(R"js(text(document.querySelector("p[role=alert]")))js", "the open-error line");
  EXPECT_THAT(open_error, ::testing::StartsWith("No se pudo abrir: "));
  EXPECT_THAT(open_error, ::testing::EndsWith(". Fijate que siga en su lugar y probá de nuevo."));
  EXPECT_GT(open_error.size(), std::string("No se pudo abrir: . Fijate que siga en su lugar y probá de nuevo.").size())
      << "with the opener's own reason";
  program().page(R"js(document.querySelector("p[role=alert]").scrollIntoView({ block: "end" }); return 1;)js");
  program().screenshot("06-done-view-open-error");

  // Retried as it is, the silent video fails again, alone.
  program().click("//button[contains(., 'Reintentar')]");
  program().wait_for(R"js(text(document.querySelector("h1")) === "No se pudo convertir")js", "the retry's done view");
  const json again = program().page(DONE_VIEW);
  program().screenshot("07-done-view-all-failed");
  EXPECT_EQ(again["status"], "Error");
  EXPECT_EQ(again["figures"][0], json({"Convertidos", "0"}));
  EXPECT_EQ(again["failures"],
            json({{"sin sonido.mp4", "No tiene pista de audio", "Es un video sin sonido: no hay audio para extraer."}}));
  EXPECT_EQ(again["openError"], open_error) << "the open-error line lives as long as the view";

  // With sound put into it, the retry converts it to the format it had.
  ASSERT_TRUE(MixedFolder::make_video(files / "sin sonido.mp4", true));
  program().click("//button[contains(., 'Reintentar')]");
  program().wait_for(R"js(text(document.querySelector("h1")) === "Listo")js", "the second retry's done view");
  const json fixed = program().page(DONE_VIEW);
  program().screenshot("08-done-view-ready");
  EXPECT_EQ(fixed["status"], "Terminado");
  EXPECT_EQ(fixed["figures"][0], json({"Convertido", "1"}));
  EXPECT_EQ(fixed["failures"], json::array());
  EXPECT_EQ(fixed["notices"].size(), 1u);
  const json retried = testing::ffprobe(out / "sin sonido.mp3");
  ASSERT_TRUE(retried.is_object()) << "the retried file is there";
  EXPECT_EQ(retried["streams"][0]["codec_name"], "mp3");
  EXPECT_EQ(testing::list_names(out).size(), 7u);

  program().click("//button[contains(., 'Convertir más archivos')]");
  program().wait_for(R"js(text(document.querySelector("h1")) === "Soltá tus archivos o carpetas")js", "the drop view");
}

}  // namespace
}  // namespace velmarind
