// The save and open commands as a page reaches them through the headless shell's lines: the save
// dialog admits the chosen path, then the bytes arrive as a raw body or a JSON array, and a saved
// PDF is handed to the viewer with a `document_opened` line.
#include "core/base64.hpp"
#include "export/export_save.hpp"
#include "headless_command_world.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using shell::Json;

class ExportSaveHeadlessTest : public ::testing::Test {
 protected:
  ExportSaveHeadlessTest() {
    stdfs::create_directories(temp / "com.palisor.app" / "palisor-data");
    stdfs::create_directories(temp / "desktop");
    world_.emplace(temp / "com.palisor.app", exports::export_save_commands(), RuntimeOptions{1, 1});
  }

  void send(const Json& line) { world_->send(line); }
  Json next() { return world_->next(); }

  palisor::testing::TempDir temp;
  std::optional<palisor::testing::HeadlessCommandWorld> world_;
};

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ExportSaveHeadlessTest, TheDialogAdmitsThePathThenTheBytesAreSavedAndThePdfOpened) {
  const std::string pdf = (temp / "desktop" / "figure.pdf").string();
  const Json header = {{"x-export-path", base64::encode(pdf)}};

  // Before the dialog the place is outside the scope.
  send({{"call", 1}, {"window", "main"}, {"cmd", "save_export_file"}, {"body_b64", base64::encode(std::string("%PDF"))},
        {"headers", header}});
  EXPECT_EQ(next(), Json::parse(R"({"reply":1,"err":"Permission denied: choose the export location in the save dialog."})"));

  send({{"shell_op", 2}, {"window", "main"}, {"op", "dialog.save"}, {"args", Json::object()}, {"answer", pdf}});
  EXPECT_EQ(next(), (Json{{"shell_reply", 2}, {"ok", pdf}}));
  send({{"call", 3}, {"window", "main"}, {"cmd", "save_export_file"}, {"body_b64", base64::encode(std::string("%PDF"))},
        {"headers", header}});
  EXPECT_EQ(next(), Json::parse(R"({"reply":3,"ok":null})"));
  EXPECT_EQ(read_text(pdf), "%PDF");

  send({{"call", 4}, {"window", "main"}, {"cmd", "save_export_file"}, {"args", Json::parse("[37, 80, 68, 70, 10]")},
        {"headers", header}});
  EXPECT_EQ(next(), Json::parse(R"({"reply":4,"ok":null})"));
  EXPECT_EQ(read_text(pdf), "%PDF\n");

  send({{"call", 5}, {"window", "main"}, {"cmd", "open_saved_pdf"}, {"args", {{"path", pdf}}}});
  EXPECT_EQ(next(), (Json{{"document_opened", pdf}}));
  EXPECT_EQ(next(), Json::parse(R"({"reply":5,"ok":null})"));
}

}  // namespace
}  // namespace palisor
