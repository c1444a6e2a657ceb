// The save and open commands as a page reaches them through the headless shell's lines: the save
// dialog admits the chosen path, then the bytes arrive as a raw body or a JSON array, and a saved
// PDF is handed to the viewer with a `document_opened` line.
#include "app/embedded_assets.hpp"
#include "app/shell_services.hpp"
#include "core/app_handle.hpp"
#include "core/base64.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "export/export_save.hpp"
#include "platform/clock/clock.hpp"
#include "platform/shell/headless_shell.hpp"
#include "headless_pipes.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using shell::Json;

class ExportSaveHeadlessTest : public ::testing::Test {
 protected:
  ExportSaveHeadlessTest() {
    stdfs::create_directories(temp / "com.palisor.app" / "palisor-data");
    stdfs::create_directories(temp / "desktop");
    auto context = std::make_shared<const config::AppContext>(config::generated_context(
        std::shared_ptr<const config::AssetTable>(std::shared_ptr<void>(), &app::embedded_assets())));
    shell::ShellServices services = app::shell_services(*context, temp / "com.palisor.app");
    auto scope = services.fs_scope;
    shell_ = std::make_shared<shell::HeadlessShell>(pipes_.shell_in(), pipes_.shell_out(), std::move(services));
    runtime_ = std::make_shared<Runtime>(clock::system_clock(), RuntimeOptions{1, 1});
    AppHandle app(std::make_shared<StateRegistry>(), shell_, runtime_, context, scope);
    dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(exports::export_save_commands()), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher_->handler();
    shell_->set_handlers(std::move(handlers));
    shell::WindowSpec window;
    window.label = "main";
    window.page = "index.html";
    EXPECT_TRUE(shell_->create_window(window));
    next();
    loop_ = std::thread([this] { shell_->run_event_loop(); });
  }

  ~ExportSaveHeadlessTest() override {
    shell_->exit(0);
    loop_.join();
    runtime_->shutdown();
    dispatcher_.reset();
    shell_.reset();
  }

  void send(const Json& line) { pipes_.send(line); }
  Json next() { return pipes_.next(); }

  palisor::testing::TempDir temp;
  palisor::testing::HeadlessPipes pipes_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::thread loop_;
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
