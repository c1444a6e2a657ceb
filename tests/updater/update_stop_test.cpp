// The update commands under the program's stop (Runtime::request_stop): a package download
// under way ends as its cancel ends it, parking nothing, and a check or a download asked for
// after the stop ends before it sends a request.
#include "updater/commands.hpp"

#include "core/app_handle.hpp"
#include "core/base64.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "scripted_server.hpp"
#include "update_fixtures.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace palisor::updater {
namespace {

using namespace std::chrono_literals;
using ::palisor::testing::response_head;
using ::palisor::testing::ScriptedServer;
using Reply = ScriptedServer::Reply;

TEST(UpdateCommandsTest, TheProgramsStopEndsTheDownloadAsItsCancelAndEveryRequestAfterIt) {
  const ::palisor::testing::MinisignKey key;
  const std::string package = ::palisor::testing::make_package("1.1.0");
  std::string latest;
  // The manifest in full; the package's headers, then nothing.
  ScriptedServer server([&](const std::string& head) {
    if (head.starts_with("GET /latest.json "))
      return Reply{response_head("200 OK", {"Content-Length: " + std::to_string(latest.size())}) + latest, {}, {},
                   Reply::After::KeepOpen};
    return Reply{response_head("200 OK", {"Content-Length: " + std::to_string(package.size())})};
  });
  Json manifest = {{"version", "1.1.0"},
                   {"platforms",
                    {{"linux-x86_64",
                      {{"url", server.url("/pkg")},
                       {"size", package.size()},
                       {"signature", base64::encode(key.sign(package, "palisor-update 1.1.0 linux-x86_64"))}}}}}};
  latest = manifest.dump();

  clock::ManualClock clock;
  auto runtime = std::make_shared<Runtime>(clock);
  auto registry = std::make_shared<StateRegistry>();
  auto pending = std::make_shared<PendingUpdate>();
  registry->manage(pending);
  AppHandle app(registry, std::make_shared<::palisor::testing::FakeShell>(), runtime,
                std::make_shared<const config::AppContext>());
  // Each time a request asks whether to end, once the download has been asked for.
  std::mutex asked_mutex;
  std::condition_variable asked_cv;
  std::size_t asked = 0;
  bool counting = false;
  const auto commands = updater_commands([&](UpdaterSettings& settings) {
    settings.cancelled = [&, stop_requested = settings.cancelled] {
      {
        std::lock_guard lock(asked_mutex);
        if (counting) ++asked;
      }
      asked_cv.notify_all();
      return stop_requested();
    };
    settings.endpoint = server.url("/latest.json");
    settings.pubkey = key.setting();
    settings.running_version = "1.0.0";
    settings.proxies = std::make_shared<proxy::EnvironmentProxyResolver>([](std::string_view) { return std::nullopt; });
  });
  const auto call = [&](std::string_view name, Json payload) {
    for (const auto& spec : commands) {
      if (spec.name != name) continue;
      shell::IpcCall ipc;
      ipc.command = spec.name;
      ipc.payload = std::move(payload);
      command::CallContext context{spec.name, ipc, app};
      return spec.run(context);
    }
    ADD_FAILURE() << "no command " << name;
    return command::Answer{};
  };

  ASSERT_TRUE(call("check_for_update_native", Json::object()));
  const std::size_t before = server.requests();
  {
    std::lock_guard lock(asked_mutex);
    counting = true;
  }
  auto running = std::async(std::launch::async, [&] { return call("download_update", Json{{"version", "1.1.0"}}); });
  for (int i = 0; i < 2000 && server.requests() == before; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests(), before + 1) << "the package was never asked for";
  // The download asked once before it sent the request; it asks again only from its wait for the
  // server's answer, which the stop must end.
  bool waiting = false;
  {
    std::unique_lock lock(asked_mutex);
    const std::size_t sent = asked;
    waiting = asked_cv.wait_for(lock, 30s, [&] { return asked > sent; });
  }
  runtime->request_stop();
  ASSERT_TRUE(waiting) << "the download never waited for the server after its request";
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  const auto stopped = running.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().get<std::string>(), kUpdateCancelled);
  EXPECT_FALSE((*pending->data.lock())->downloaded);

  // After the stop nothing more is asked of the server.
  const std::size_t after = server.requests();
  for (const auto& [name, payload] : std::vector<std::pair<std::string, Json>>{
           {"check_for_update_native", Json::object()}, {"download_update", Json{{"version", "1.1.0"}}}}) {
    const auto answer = call(name, payload);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().get<std::string>(), kUpdateCancelled) << name;
  }
  EXPECT_EQ(server.requests(), after);
  runtime->shutdown();
}

}  // namespace
}  // namespace palisor::updater
