// Requests against the loopback server and the CONNECT proxy: statuses, bodies, redirects and
// their limits, tunnels relayed or refused with 407, a proxy on a closed port, and what the
// failure classification makes of each.
#include "http_client/http_client.hpp"
#include "http_client/proxy_failure.hpp"
#include "http_client/url_parts.hpp"

#include "capture_sink.hpp"
#include "connect_proxy.hpp"
#include "loopback_server.hpp"
#include "one_proxy_resolver.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

namespace palisor::http_client {
namespace {

using namespace std::chrono_literals;
using ::palisor::testing::ConnectProxy;
using ::palisor::testing::LoopbackServer;
using ::palisor::testing::ServerFault;

std::expected<void, HttpError> headers_of(Transfer& transfer) {
  for (int i = 0; i < 400; ++i)
    if (auto got = transfer.wait_headers(50ms)) return *got;
  return std::unexpected(HttpError{{"test gave up waiting"}, {}, false});
}

std::expected<std::string, HttpError> body_of(Transfer& transfer) {
  std::string body;
  for (int i = 0; i < 4000; ++i) {
    auto item = transfer.poll_body_chunk(50ms);
    if (item.kind == Transfer::BodyItem::Kind::Data) body += item.data;
    if (item.kind == Transfer::BodyItem::Kind::End) return body;
    if (item.kind == Transfer::BodyItem::Kind::Failed) return std::unexpected(item.error);
  }
  return std::unexpected(HttpError{{"test gave up reading"}, {}, false});
}

HttpClient direct_client(bool https_only = false) {
  ClientOptions options;
  options.https_only = https_only;
  options.proxy_for = [](std::string_view) { return ProxyDecision{}; };
  return *build_client(options);
}

TEST(HttpTransfer, StatusesBodiesAndRanges) {
  LoopbackServer server;
  const std::string file = ::palisor::testing::pattern_bytes(3 << 20);
  server.put("f.bin", file);
  auto client = direct_client();

  auto whole = client.get(server.url("f.bin"));
  ASSERT_TRUE(headers_of(*whole));
  EXPECT_EQ(whole->status(), 200);
  EXPECT_EQ(whole->content_length(), file.size());
  EXPECT_EQ(body_of(*whole).value(), file);

  auto part = client.get(server.url("f.bin"), {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(headers_of(*part));
  EXPECT_EQ(part->status(), 206);
  EXPECT_EQ(part->header("content-range"), "bytes 5-9/" + std::to_string(file.size()));
  EXPECT_EQ(body_of(*part).value(), file.substr(5, 5));

  auto missing = client.get(server.url("nothing"));
  ASSERT_TRUE(headers_of(*missing));
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=5-9", ""}));
}

TEST(HttpTransfer, RedirectRules) {
  LoopbackServer server;
  server.put("f", "body");
  auto client = direct_client();
  // Ten redirects are followed; the eleventh is refused.
  server.set_fault(ServerFault::RedirectLoop, 10);
  auto ten = client.get(server.url("f"));
  ASSERT_TRUE(headers_of(*ten));
  EXPECT_EQ(body_of(*ten).value(), "body");
  server.set_fault(ServerFault::RedirectLoop, 11);
  auto eleven = client.get(server.url("f"));
  auto refused = headers_of(*eleven);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("too many redirects"), std::string::npos) << refused.error().text();
  EXPECT_EQ(server.requests(), 22u);

  server.set_fault(ServerFault::RedirectToFile, 1);
  auto to_file = client.get(server.url("f"));
  auto file_refused = headers_of(*to_file);
  ASSERT_FALSE(file_refused);
  EXPECT_NE(file_refused.error().text().find("redirect to a file URL refused"), std::string::npos);

  auto https_only = direct_client(true).get(server.url("f"));
  auto plain_refused = headers_of(*https_only);
  ASSERT_FALSE(plain_refused);
  EXPECT_NE(plain_refused.error().text().find("URL scheme is not allowed: http"), std::string::npos);
}

TEST(HttpTransfer, TheRedirectRuleSeesEachHopAndCanRefuseIt) {
  LoopbackServer server;
  server.put("f", "body");
  ClientOptions options;
  options.proxy_for = [](std::string_view) { return ProxyDecision{}; };
  std::vector<std::pair<std::string, std::size_t>> asked;  // each target and the chain's length
  options.redirect_rule = [&](const UrlParts& target, const std::vector<std::string>& requested) -> std::optional<std::string> {
    asked.emplace_back(target.text, requested.size());
    EXPECT_EQ(requested.front(), server.url("f"));
    if (requested.size() == 3) return std::string("the rule says no");
    return std::nullopt;
  };
  server.set_fault(ServerFault::RedirectLoop, 5);
  auto transfer = build_client(options)->get(server.url("f"));
  auto refused = headers_of(*transfer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain.back(), "the rule says no");
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].first, server.url("f"));
    EXPECT_EQ(asked[i].second, i + 1);
  }
  EXPECT_EQ(server.requests(), 3u);
}

using StaticResolver = ::palisor::testing::OneProxyResolver;

struct ProxiedCase {
  std::string proxy;
  ClientOptions options;
  clock::ManualClock clock;
  StaticResolver resolver;
  ProxyCache cache;
  explicit ProxiedCase(std::string proxy_url) : resolver(proxy_url), cache(clock, resolver) {
    options.proxy_for = [this](std::string_view url) { return cache.proxy_for_url(url); };
  }
};

TEST(HttpTransfer, ThroughProxies) {
  LoopbackServer server;
  server.put("f", "through the tunnel");
  const std::string origin = origin_key(server.url("f"));

  {
    ConnectProxy relay(ConnectProxy::Mode::Relay);
    ProxiedCase world(relay.url());
    auto transfer = build_client(world.options)->get(server.url("f"));
    ASSERT_TRUE(headers_of(*transfer));
    EXPECT_EQ(body_of(*transfer).value(), "through the tunnel");
    EXPECT_EQ(relay.tunnels(), 1);
  }
  {
    ConnectProxy auth(ConnectProxy::Mode::RequireAuth);
    ProxiedCase world(auth.url());
    ::palisor::testing::ScopedCapture capture;
    auto transfer = build_client(world.options)->get(server.url("f"));
    auto failed = headers_of(*transfer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(proxy_failure_of(failed.error(), world.cache), ProxyFailure::AuthRequired);
    EXPECT_EQ(server.requests(), 1u);
    auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::http_client");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("[http_client] proxy failure (AuthRequired): error sending request for url"));
  }
  {
    ProxiedCase world("http://user:secret@127.0.0.1:" + std::to_string(::palisor::testing::closed_local_port()));
    ::palisor::testing::ScopedCapture capture;
    auto transfer = build_client(world.options)->get(server.url("f"));
    auto failed = headers_of(*transfer);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().connect_error);
    EXPECT_TRUE(world.cache.contains(origin));
    EXPECT_EQ(proxy_failure_of(failed.error(), world.cache), ProxyFailure::Blocked);
    EXPECT_FALSE(world.cache.contains(origin));
    for (const auto& record : capture.sink().records())
      EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
  }
  {
    // A connect error with no proxy in the cache is no proxy failure, and still forgets the origin.
    ProxiedCase world("");
    auto client = *build_client(world.options);
    const std::string closed = "http://127.0.0.1:" + std::to_string(::palisor::testing::closed_local_port()) + "/f";
    auto transfer = client.get(closed);
    auto failed = headers_of(*transfer);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().connect_error);
    EXPECT_TRUE(world.cache.contains(origin_key(closed)));
    EXPECT_EQ(proxy_failure_of(failed.error(), world.cache), std::nullopt);
    EXPECT_FALSE(world.cache.contains(origin_key(closed)));
  }
}

TEST(ProxyFailureTexts, UserTexts) {
  EXPECT_EQ(proxy_error_text(ProxyFailure::Blocked),
            "Your network's proxy blocked Palisor. Ask your IT team to allow the hosts listed at palisor.invalid/security.");
  EXPECT_EQ(proxy_error_text(ProxyFailure::AuthRequired),
            "Your network's proxy asks for a sign-in, which Palisor can't do yet. Ask your IT team to let Palisor's "
            "hosts through without one. They're listed at palisor.invalid/security.");
  HttpError chain{{"outer", "inner: proxy authorization required"}, std::nullopt, false};
  EXPECT_EQ(classify_proxy_failure(chain, false, false), ProxyFailure::AuthRequired);
  HttpError plain{{"outer", "refused"}, std::nullopt, true};
  EXPECT_EQ(classify_proxy_failure(plain, true, false), std::nullopt);
  EXPECT_EQ(classify_proxy_failure(plain, false, true), std::nullopt);
  EXPECT_EQ(classify_proxy_failure(plain, true, true), ProxyFailure::Blocked);
}

}  // namespace
}  // namespace palisor::http_client
