// The update check and download against an update server on 127.0.0.1 with keys and signatures
// made by minisign: what is offered and what PendingUpdate keeps; redirects; other origins;
// statuses, sizes and stalls; a server that stops sending, cancelled or under the stall floor;
// proxies; packages whose signature must not pass.
#include "updater/update_client.hpp"

#include "capture_sink.hpp"
#include "connect_proxy.hpp"
#include "core/base64.hpp"
#include "http_client/proxy_failure.hpp"
#include "one_proxy_resolver.hpp"
#include "scripted_server.hpp"
#include "update_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace palisor::updater {
namespace {

using ::testing::HasSubstr;

// One key for the tests here: UpdateWorld configures its public half, so what it signs verifies
// and what another MinisignKey signs does not.
const testing::MinisignKey& client_key() {
  static const testing::MinisignKey k;
  return k;
}

// Size and signature go in as given, so a test can state values that do not fit the package. The
// signature member holds the Base64 of the whole signature file; without notes that member is left
// out, not set to null.
std::string manifest(const std::string& version, const std::string& url, std::uint64_t size, const std::string& signature,
                     std::optional<std::string> notes = "Fixes.") {
  Json out = {{"version", version},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"size", size}, {"signature", base64::encode(signature)}}}}}};
  if (notes) out["notes"] = *notes;
  return out.dump();
}

// A server, settings that point at it and one PendingUpdate. Tests shape the server's routes, then
// call check and download, which share pending: the check records what was found there, and the
// download parks the package beside it.
struct UpdateWorld {
  UpdateWorld() {
    settings.endpoint = server.url("/latest.json");
    settings.pubkey = client_key().setting();
    settings.running_version = "1.0.0";
    settings.read_timeout = std::chrono::seconds(1);
    // The lookup finds no variable, so proxy settings of the machine cannot redirect the tests.
    settings.proxies = std::make_shared<proxy::EnvironmentProxyResolver>([](std::string_view) { return std::nullopt; });
  }

  // Offers `version` with a package signed for it (unless told otherwise) at /pkg/<version>.
  std::string offer(const std::string& version, std::optional<std::string> comment = std::nullopt, bool legacy = false) {
    const std::string package = testing::make_package(version);
    const std::string path = "/pkg/" + version;
    // The package comes first because the manifest needs its URL, size and signature. Nothing is
    // requested yet; the offer takes effect at the next check.
    server.route(path, {.body = package});
    // By default the trusted comment names the version and the platform, the exact text a download
    // requires.
    const std::string signature = client_key().sign(package, comment.value_or("palisor-update " + version + " linux-x86_64"), legacy);
    server.route("/latest.json", {.body = manifest(version, server.url(path), package.size(), signature)});
    return package;
  }

  std::expected<CheckAnswer, std::string> check() { return check_for_update(settings, pending); }
  std::expected<void, std::string> download(const std::string& version) { return download_update(settings, pending, version); }

  PendingUpdateData snapshot() {
    // The data is copied under the lock, so a snapshot can be compared later while checks go on
    // changing the original.
    auto locked = pending.data.lock();
    return **locked;
  }
  std::optional<std::string> parked() {
    auto data = snapshot();
    return data.downloaded ? std::optional(data.downloaded->record.version) : std::nullopt;
  }

  testing::UpdateServer server;
  UpdaterSettings settings;
  PendingUpdate pending;
};

TEST(UpdateCheckTest, OffersOnlyANewerVersionAndKeepsTheBookkeeping) {
  UpdateWorld world;
  const std::string package = world.offer("1.1.0");
  auto first = world.check();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->available);
  EXPECT_EQ(first->version, "1.1.0");
  EXPECT_EQ(first->body, "Fixes.");
  // The server notes the app version sent with each request: one after the check, a second after
  // the download.
  EXPECT_EQ(world.server.app_versions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(world.snapshot().check_generation, 1u);

  ASSERT_TRUE(world.download("1.1.0"));
  auto parked = world.snapshot().downloaded;
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->bytes, package);
  EXPECT_EQ(world.server.app_versions(), (std::vector<std::string>{"1.0.0", "1.0.0"}));

  // The same version twice: the generation stays and so does the package.
  ASSERT_TRUE(world.check());
  EXPECT_EQ(world.snapshot().check_generation, 1u);
  EXPECT_EQ(world.parked(), "1.1.0");
  // A second download of that version replaces the first.
  ASSERT_TRUE(world.download("1.1.0"));
  EXPECT_EQ(world.parked(), "1.1.0");

  // Another version: the package is dropped.
  world.offer("1.2.0");
  ASSERT_TRUE(world.check());
  // A different version raises the generation by one and drops the parked 1.1.0, which can no
  // longer be downloaded either.
  EXPECT_EQ(world.snapshot().check_generation, 2u);
  EXPECT_EQ(world.parked(), std::nullopt);
  EXPECT_EQ(world.download("1.1.0").error(), kNoLongerAvailable);
  ASSERT_TRUE(world.download("1.2.0"));

  // An offer of the running version or an older one is no update: nothing found, nothing parked.
  for (const std::string version : {"1.0.0", "0.9.9", "1.0.0-rc.1"}) {
    SCOPED_TRACE(version);
    // A pre-release sorts before its release, so 1.0.0-rc.1 is older than the running 1.0.0.
    world.offer(version);
    auto none = world.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->available);
    EXPECT_EQ(none->version, std::nullopt);
    EXPECT_EQ(none->body, std::nullopt);
    EXPECT_FALSE(world.snapshot().found);
    EXPECT_EQ(world.parked(), std::nullopt);
    EXPECT_EQ(world.download(version).error(), kNoLongerAvailable);
  }
  // It was 2 after 1.2.0, and the three checks that found nothing add 3, so finding nothing again
  // still counts.
  EXPECT_EQ(world.snapshot().check_generation, 5u);
}

TEST(UpdateCheckTest, FailuresAnswerTheirTextAndChangeNothing) {
  UpdateWorld world;
  world.offer("1.1.0");
  ASSERT_TRUE(world.check());
  ASSERT_TRUE(world.download("1.1.0"));
  const auto before = world.snapshot();

  struct Case {
    std::string name;
    std::string manifest_body;
    int status = 200;
    std::string expected;  // a part of the answer
  };
  // The 1048577 spaces are one byte over the limit. A duplicate or unknown member makes the whole
  // manifest invalid, so nothing has to choose between two versions.
  const std::vector<Case> cases = {
      {"404", "", 404, "update server answered HTTP 404 Not Found"},
      {"500", "", 500, "update server answered HTTP 500 Internal Server Error"},
      {"not JSON", "{", 200, "update manifest is invalid: "},
      {"oversized", std::string(1048577, ' '), 200, "update manifest is invalid: larger than 1048576 bytes"},
      {"duplicate member", R"({"version":"1.2.0","version":"1.3.0","platforms":{}})", 200, "update manifest is invalid: "},
      {"unknown member", R"({"version":"1.2.0","platforms":{},"x":1})", 200, "update manifest is invalid: unknown member x"},
      {"version not semantic", R"({"version":"v2","platforms":{}})", 200, "update manifest is invalid: version is not a semantic version"},
      {"no package for us", R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"http://a/b","size":1,"signature":""}}})", 200,
       "update manifest is invalid: no package for linux-x86_64"},
      {"size not a number", R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"http://a/b","size":"1","signature":""}}})", 200,
       "update manifest is invalid: platforms.linux-x86_64.size"},
      {"signature not Base64", R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"http://a/b","size":1,"signature":"%"}}})", 200,
       "update manifest is invalid: platforms.linux-x86_64.signature is not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.server.route("/latest.json", {.status = c.status, .body = c.manifest_body});
    auto answer = world.check();
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), HasSubstr(c.expected));
    // Read after the failed check: neither the generation nor found nor the parked package may
    // move.
    const auto after = world.snapshot();
    EXPECT_EQ(after.check_generation, before.check_generation);
    EXPECT_EQ(after.found->version, "1.1.0");
    EXPECT_EQ(world.parked(), "1.1.0");
  }

  // A manifest that stops coming: the read time-out ends the check.
  world.server.route("/latest.json", {.body = manifest("1.2.0", world.server.url("/p"), 10, "s"), .stall = true});
  auto stalled = world.check();
  // Called only after the check has ended, so the stall outlasts the read time-out of one second.
  world.server.release();
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error(), HasSubstr("error"));
  EXPECT_EQ(world.parked(), "1.1.0");

  // Settings that cannot work.
  auto no_endpoint = world.settings;
  // Only a copy of the settings changes and pending stays shared, so a refusal that touched it
  // would show in the generation below.
  no_endpoint.endpoint.reset();
  EXPECT_EQ(check_for_update(no_endpoint, world.pending).error(), kNoEndpoint);
  EXPECT_EQ(download_update(no_endpoint, world.pending, "1.1.0").error(), kDownloadNoEndpoint);
  auto bad_key = world.settings;
  bad_key.pubkey = "RWSbh/w0UO2AccSd8nUGxVm7hqeRXXdsomfw8MUulCNd/rurs1Mhmmm4";
  EXPECT_EQ(check_for_update(bad_key, world.pending).error(), kBadPubkey);
  EXPECT_EQ(world.snapshot().check_generation, before.check_generation);
}

TEST(UpdateCheckTest, RedirectsStayOnTheEndpointsOriginAndStopAfterNine) {
  UpdateWorld world;
  world.offer("1.1.0");
  // /hop/N redirects to /hop/N-1; /hop/0 to the manifest.
  for (int n = 0; n <= 10; ++n)
    world.server.route("/hop/" + std::to_string(n),
                       {.status = 302, .location = n == 0 ? "/latest.json" : "/hop/" + std::to_string(n - 1)});
  auto nine = world.settings;
  // Eight redirects lead from /hop/8 down to /hop/0, and one more to the manifest. Starting at
  // /hop/9 makes ten, which is refused.
  nine.endpoint = world.server.url("/hop/8");  // 9 redirects in all
  auto followed = check_for_update(nine, world.pending);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_TRUE(followed->available);

  auto ten = world.settings;
  ten.endpoint = world.server.url("/hop/9");
  const auto generation = world.snapshot().check_generation;
  auto refused = check_for_update(ten, world.pending);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("too many update redirects"));
  // The one request is from the first chain; the refused chain ended before it reached the
  // manifest.
  EXPECT_EQ(world.server.requests("/latest.json"), 1u);
  EXPECT_EQ(world.snapshot().check_generation, generation);

  // A redirect to another port of the same host is another origin.
  testing::UpdateServer other;
  // This manifest offers a newer version, and the zero requests below show that the redirect to it
  // was not followed.
  other.route("/latest.json", {.body = manifest("9.0.0", other.url("/p"), 1, "s")});
  world.server.route("/latest.json", {.status = 307, .location = other.url("/latest.json")});
  testing::ScopedCapture capture;
  auto away = world.check();
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error(), HasSubstr("refusing update redirect to '127.0.0.1' — not the updater endpoint's origin"));
  EXPECT_EQ(other.requests("/latest.json"), 0u);
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::updater_check").size(), 1u);
}

TEST(UpdateDownloadTest, PackagesOffOriginOrOfTheWrongSizeAreRefused) {
  UpdateWorld world;
  const std::string package = testing::make_package("1.1.0");
  // The signature is valid, so the refusals below come from origin, status, size or a broken
  // transfer and not from it.
  const std::string signature = client_key().sign(package, "palisor-update 1.1.0 linux-x86_64");
  testing::UpdateServer other;
  other.route("/pkg", {.body = package});

  // A package on another port: refused before any request, naming the host.
  world.server.route("/latest.json", {.body = manifest("1.1.0", other.url("/pkg"), package.size(), signature)});
  // The check accepts a package URL on another origin; the refusal comes when the download is
  // asked for.
  ASSERT_TRUE(world.check());
  EXPECT_EQ(world.download("1.1.0").error(),
            "refusing update artifact from '127.0.0.1' — not the updater endpoint's origin");
  EXPECT_EQ(other.requests("/pkg"), 0u);
  // A redirect of the package to the other port: refused by the rule.
  world.server.route("/pkg", {.status = 302, .location = other.url("/pkg")});
  // Now the URL itself is on the endpoint's origin and only the redirect leaves it.
  world.server.route("/latest.json", {.body = manifest("1.1.0", world.server.url("/pkg"), package.size(), signature)});
  ASSERT_TRUE(world.check());
  EXPECT_THAT(world.download("1.1.0").error(), HasSubstr("refusing update redirect to '127.0.0.1'"));
  EXPECT_EQ(other.requests("/pkg"), 0u);

  struct Case {
    std::string name;
    testing::Route route;
    std::string expected;
  };
  const std::string longer = package + "x";
  const std::string shorter = package.substr(0, package.size() - 1);
  // The manifest states package.size(), and longer and shorter miss it by one byte each way. The
  // chunked cases send no length, so the size shows only while reading, and the one closed early
  // promises one byte more than it sends.
  const std::vector<Case> cases = {
      {"404", {.status = 404}, "update server answered HTTP 404 Not Found"},
      {"oversized", {.body = longer}, "update package is larger than the " + std::to_string(package.size()) + " bytes of its manifest"},
      {"oversized, no length", {.body = longer, .chunked = true}, "update package is larger than the"},
      {"short", {.body = shorter}, "update package is " + std::to_string(shorter.size()) + " bytes, not the"},
      {"short, no length", {.body = shorter, .chunked = true}, "bytes, not the"},
      {"closed early", {.body = shorter, .length = package.size()}, "error"},
      {"stalled", {.body = package, .stall = true}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version found stays as it was after a failed download, so the cases need no new check
    // between them.
    world.server.route("/pkg", c.route);
    auto refused = world.download("1.1.0");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(c.expected));
    EXPECT_EQ(world.parked(), std::nullopt);
  }
  world.server.release();
}

TEST(UpdateDownloadTest, AServerThatStopsSendingIsCancelledOrFailsByItself) {
  using namespace std::chrono_literals;
  using ::palisor::testing::ScriptedServer;
  using ::palisor::testing::response_head;
  using Reply = ScriptedServer::Reply;
  // How far the server gets with the package: the headers are never ended, they end and no body
  // follows, or the body comes too slowly.
  enum Shape { UnendedHeaders, SilentBody, TricklingBody };
  // Set by the test while the server's handler reads it on another thread.
  std::atomic<Shape> shape{UnendedHeaders};
  const std::string package = testing::make_package("1.1.0");
  const std::string signature = client_key().sign(package, "palisor-update 1.1.0 linux-x86_64");
  // Declared before the server because the handler refers to it, and filled after, since the
  // manifest needs the server's URL. The first request comes only after that.
  std::string latest;
  ScriptedServer server([&](const std::string& head) {
    if (head.starts_with("GET /latest.json "))
      return Reply{response_head("200 OK", {"Content-Length: " + std::to_string(latest.size())}) + latest, {}, {},
                   Reply::After::KeepOpen};
    const std::string length = "Content-Length: " + std::to_string(package.size());
    // Even 50 bytes every 100 ms would be only 500 a second, below the floor of 1024 a second.
    if (shape == TricklingBody) return Reply{response_head("200 OK", {length}), package.substr(0, 50), 100ms};
    // The last argument is false for UnendedHeaders, so that head goes out without its end and the
    // client keeps waiting for more headers.
    return Reply{response_head("200 OK", {length}, shape == SilentBody)};
  });
  latest = manifest("1.1.0", server.url("/pkg"), package.size(), signature);

  enum class Ending { Cancel, Floor };
  struct Case {
    std::string name;
    Shape shape;
    Ending ending;
  };
  const std::vector<Case> cases = {
      {"headers never end, cancelled", UnendedHeaders, Ending::Cancel},
      {"a silent body, cancelled", SilentBody, Ending::Cancel},
      {"headers never end, under the floor", UnendedHeaders, Ending::Floor},
      {"a trickling body, under the floor", TricklingBody, Ending::Floor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shape.store(c.shape);
    std::atomic<bool> cancel{false};
    UpdaterSettings settings;
    settings.endpoint = server.url("/latest.json");
    settings.pubkey = client_key().setting();
    settings.running_version = "1.0.0";
    settings.proxies = std::make_shared<proxy::EnvironmentProxyResolver>([](std::string_view) { return std::nullopt; });
    std::atomic<std::size_t> asked{0};  // how often the download asked whether to end
    // Counts the calls so the test can tell when the download is waiting. It also runs on the
    // download's thread, so both values are atomic.
    settings.cancelled = [&] {
      ++asked;
      return cancel.load();
    };
    // The two endings must not mix: one second ends the floor cases quickly, while the long window
    // keeps the floor out of the cancel cases.
    settings.stall = c.ending == Ending::Floor ? http_client::StallFloor{1024, 1000ms} : http_client::StallFloor{1024, 600s};
    PendingUpdate pending;
    ASSERT_TRUE(check_for_update(settings, pending));
    const std::size_t before = server.requests();
    // running is declared after the settings and pending it uses, and the destructor of a future
    // from std::async waits, so the thread ends before they do.
    auto running = std::async(std::launch::async, [&] { return download_update(settings, pending, "1.1.0"); });
    if (c.ending == Ending::Cancel) {
      for (int i = 0; i < 2000 && server.requests() == before; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(server.requests(), before + 1) << "the package was never asked for";
      // It asked before it sent the request; it asks again only from its wait for the answer.
      const std::size_t sent = asked.load();
      // Waits up to 6000 * 5 ms = 30 s. A higher count shows that the download has asked again
      // since the request was seen.
      for (int i = 0; i < 6000 && asked.load() == sent; ++i) std::this_thread::sleep_for(5ms);
      const bool waiting = asked.load() > sent;
      // Set before the assertion below: if that ends the test, the future's destructor still waits
      // for the download, which the cancel lets finish.
      cancel.store(true);
      ASSERT_TRUE(waiting) << "the download never waited for the server after its request";
      // It asks every quarter of a second; the stall floor here is ten minutes.
      ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the cancel did not end the download";
      EXPECT_EQ(running.get().error(), kUpdateCancelled);
    } else {
      ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
      // The text states the floor set above: 1024 bytes a second as 1 KiB/s, and 1000 ms as 1s.
      EXPECT_EQ(running.get().error(), "update server stopped sending data (under 1 KiB/s for 1s)");
    }
    auto locked = pending.data.lock();
    EXPECT_FALSE((*locked)->downloaded);
  }
}

TEST(UpdateDownloadTest, OnlyAPackageSignedForThisVersionIsParked) {
  UpdateWorld world;
  const testing::MinisignKey other_key;
  const std::string package = testing::make_package("1.1.0");
  const std::string good = client_key().sign(package, "palisor-update 1.1.0 linux-x86_64");
  std::string tampered = package;
  // The length stays the same, so the size check passes and the signature is what fails.
  tampered[600] ^= 1;
  struct Case {
    std::string name;
    std::string body;
    std::string signature;
    std::string expected;
  };
  const auto edited = [&] {
    std::string s = good;
    const auto at = s.find("1.1.0");
    s.replace(at, 5, "1.1.1");
    return s;
  }();
  // A package signed for 1.0.5, served as 1.1.0: a replay of an older release under a new number.
  const std::string older = testing::make_package("1.1.0", "old");
  // The replayed package and the one for another platform carry signatures that verify; they are
  // refused because the trusted comment differs from the text expected for this version and
  // platform.
  const std::vector<Case> cases = {
      {"tampered byte", tampered, good, "update package signature is invalid: the signature does not match the package"},
      {"another key", package, other_key.sign(package, "palisor-update 1.1.0 linux-x86_64"),
       "update package signature is invalid: signed with another key"},
      {"edited trusted comment", package, edited, "update package signature is invalid: the trusted comment does not match"},
      {"older release replayed", older, client_key().sign(older, "palisor-update 1.0.5 linux-x86_64"),
       "update package signature is invalid: the trusted comment is not 'palisor-update 1.1.0 linux-x86_64'"},
      {"another platform", package, client_key().sign(package, "palisor-update 1.1.0 windows-x86_64"),
       "update package signature is invalid: the trusted comment is not"},
      {"not a signature file", package, "hello", "update package signature is invalid: a signature file has four lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.server.route("/pkg", {.body = c.body});
    // The manifest states the size of the body actually served, so each case gets past the size
    // check.
    world.server.route("/latest.json", {.body = manifest("1.1.0", world.server.url("/pkg"), c.body.size(), c.signature)});
    ASSERT_TRUE(world.check());
    auto refused = world.download("1.1.0");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(c.expected));
    EXPECT_EQ(world.parked(), std::nullopt);
  }
  // The legacy form verifies too.
  world.offer("1.1.0", std::nullopt, true);
  ASSERT_TRUE(world.check());
  EXPECT_TRUE(world.download("1.1.0"));
}

TEST(UpdateDownloadTest, ACheckDuringTheDownloadDecidesWhetherItIsParked) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the same version found again" : "another version found");
    UpdateWorld world;
    const std::string package = world.offer("1.1.0");
    ASSERT_TRUE(world.check());
    // hold keeps the answer back until release, so the check below falls inside the download.
    world.server.route("/pkg/1.1.0", {.body = package, .hold = true});
    auto download = std::async(std::launch::async, [&] { return world.download("1.1.0"); });
    // Without this wait the check could run before the download had begun, and with another
    // version found it would be refused at once rather than at its end.
    world.server.wait_for_request("/pkg/1.1.0");
    // When the same version is wanted the manifest stays as it was, so the check finds 1.1.0 again
    // and the running download remains valid.
    if (!same) world.offer("1.2.0");
    ASSERT_TRUE(world.check());
    world.server.release();
    auto done = download.get();
    if (same) {
      EXPECT_TRUE(done) << done.error();
      EXPECT_EQ(world.parked(), "1.1.0");
    } else {
      // The package arrives whole and correctly signed, yet it is dropped because 1.2.0 has been
      // found in the meantime.
      EXPECT_EQ(done.error(), kNoLongerAvailable);
      EXPECT_EQ(world.parked(), std::nullopt);
    }
  }
}

TEST(UpdateCheckTest, ProxyFailuresAnswerTheProxyTexts) {
  UpdateWorld world;
  world.offer("1.1.0");
  {
    testing::ConnectProxy relay(testing::ConnectProxy::Mode::Relay);
    world.settings.proxies = std::make_shared<testing::OneProxyResolver>(relay.url());
    auto through = world.check();
    ASSERT_TRUE(through) << through.error();
    ASSERT_TRUE(world.download("1.1.0"));
    // One tunnel is for the check and one for the download.
    EXPECT_EQ(relay.tunnels(), 2);
  }
  {
    testing::ConnectProxy auth(testing::ConnectProxy::Mode::RequireAuth);
    world.settings.proxies = std::make_shared<testing::OneProxyResolver>(auth.url());
    EXPECT_EQ(world.check().error(), http_client::proxy_error_text(http_client::ProxyFailure::AuthRequired));
  }
  // Nothing listens on this local port, so the connection to the proxy itself fails.
  world.settings.proxies =
      std::make_shared<testing::OneProxyResolver>("http://127.0.0.1:" + std::to_string(testing::closed_local_port()));
  EXPECT_EQ(world.check().error(), http_client::proxy_error_text(http_client::ProxyFailure::Blocked));
  // The package parked through the relay is still there.
  EXPECT_EQ(world.parked(), "1.1.0");
}

}  // namespace
}  // namespace palisor::updater
