// A run at its edges, in the real window under a private Xvfb: a Cancel
// pressed the moment it shows on a large batch, and a data folder whose
// name the page cannot show as it is (not UTF-8) or must not use (relative).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/display_suite.hpp"
#include "support/media_files.hpp"
#include "support/program_window.hpp"
#include "support/temp_dir.hpp"

namespace velmarind {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* DONE_VIEW = R"js(
  const failures = document.querySelector("section[aria-label='Archivos con problemas']");
  return {
    title: text(document.querySelector("h1")),
    figures: [...document.querySelectorAll("dl > div")].map((f) => [text(f.querySelector("dt")), text(f.querySelector("dd"))]),
    failures: failures ? [...failures.querySelectorAll("li")].map((row) => text(row)) : [],
  };)js";

class E2eRunEdges : public testing::DisplaySuite {
 protected:
  void open(const std::optional<std::string>& data_home = {}) {
    program_ = std::make_unique<testing::ProgramWindow>(VELMARIND_AUTOMATION_PROGRAM, VELMARIND_DRAG_SOURCE, data_home);
  }
  void TearDown() override { program_.reset(); }
  testing::ProgramWindow& program() { return *program_; }

  json done_view() {
    program().wait_for(R"js(document.querySelector("dl") && document.querySelector("h1"))js", "the done view");
    return program().page(DONE_VIEW);
  }

  // Drops the folder, converts its pictures to JPEG (every one decoded) and
  // waits for the done view.
  json convert(const fs::path& folder, int count) {
    program().drop({folder});
    program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view");
    program().click("//section[.//h2[.='Imágenes']]//select[not(@aria-label)]/option[.='JPEG']");
    program().click(fmt::format("//button[.='Convertir {} archivos']", count));
    return done_view();
  }

  std::unique_ptr<testing::ProgramWindow> program_;
};

TEST_F(E2eRunEdges, ACancelPressedTheMomentItShowsEndsALargeRun) {
  open();
  constexpr int TOTAL = 5000;
  testing::TempDir root;
  const fs::path folder = root.path() / "Muchas fotos";
  // One busy picture under many names: each job decodes and encodes it anew.
  const fs::path picture = root.write("foto.png", testing::encode_png(testing::busy_picture(512, 512)));
  fs::create_directories(folder);
  for (int i = 0; i < TOTAL; ++i) fs::create_hard_link(picture, folder / fmt::format("foto {:05}.png", i));

  program().drop({folder});
  program().wait_for(R"js(document.querySelector("section.card"))js", "the ready view", std::chrono::seconds(180));
  program().click("//section[.//h2[.='Imágenes']]//select[not(@aria-label)]/option[.='JPEG']");
  program().click(fmt::format("//button[.='Convertir {} archivos']", TOTAL));
  // As soon as it is there, as a person quick on the mouse would.
  program().wait_for(R"js([...document.querySelectorAll("button")].some((b) => text(b) === "Cancelar"))js",
                     "the Cancel button", std::chrono::seconds(180));
  program().click("//button[.='Cancelar']");
  const json done = done_view();
  program().screenshot("run-edges-cancelled-at-once");

  EXPECT_EQ(done["title"], "Conversión cancelada");
  const auto written = testing::list_names(program().default_output_dir()).size();
  EXPECT_LT(written, static_cast<std::size_t>(TOTAL)) << "the acknowledged Cancel was lost";
}

TEST_F(E2eRunEdges, ADataFolderWhoseNameIsNotUtf8StillEndsTheRunAndKeepsTheLogThere) {
  testing::TempDir data_parent;
  const fs::path data_home = data_parent.path() / "datos-jos\xE9";  // "datos-josé" in Latin-1
  open(data_home.string());
  testing::TempDir root;
  const fs::path folder = root.path() / "Fotos";
  root.write("Fotos/buena.png", testing::encode_png(testing::two_halves(4, 2, {0, 140, 0}, {0, 0, 200})));
  root.write("Fotos/dañada.png", std::string("\x89PNG\r\n\x1a\n esto no es una imagen", 30));

  const json done = convert(folder, 2);
  program().screenshot("run-edges-latin1-data-folder");
  ASSERT_EQ(done["failures"].size(), 1u) << done.dump();
  EXPECT_NE(done["failures"][0].get<std::string>().find("dañada.png"), std::string::npos);
  EXPECT_TRUE(fs::exists(program().default_output_dir() / "buena.jpg"));
  const fs::path log = data_home / "Velmarind" / "conversion.log";
  ASSERT_TRUE(fs::is_regular_file(log)) << "the log is at the real bytes of the folder";
  EXPECT_EQ(fs::status(log.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(E2eRunEdges, ARelativeDataFolderIsIgnoredAndNothingLandsInTheWorkingFolder) {
  const std::string relative = fmt::format("datos-relativos-{}", ::getpid());
  // The program's HOME for this test alone, where the XDG default must land.
  testing::TempDir home;
  const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  open(relative);
  ::setenv("HOME", saved_home.c_str(), 1);
  testing::TempDir root;
  const fs::path folder = root.path() / "Fotos";
  root.write("Fotos/buena.png", testing::encode_png(testing::two_halves(4, 2, {0, 140, 0}, {0, 0, 200})));
  root.write("Fotos/dañada.png", std::string("\x89PNG\r\n\x1a\n esto no es una imagen", 30));

  const json done = convert(folder, 2);
  ASSERT_EQ(done["failures"].size(), 1u) << done.dump();
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".local" / "share" / "Velmarind" / "conversion.log"))
      << "the XDG default below the home folder";
  program().close();
  EXPECT_FALSE(fs::exists(fs::current_path() / relative)) << "nothing written below the working folder";
}

}  // namespace
}  // namespace velmarind
