// Requests against the loopback server and the CONNECT proxy: statuses, bodies, redirects and
// their limits, tunnels relayed or refused with 407, a proxy on a closed port, and what the
// failure classification makes of each; the connections a client keeps for its next requests,
// with their TCP keep-alive settings read back from the socket; a time-out once the request went
// out, direct or through a tunnel, on a new or a cached connection.
#include "http_client/http_client.hpp"
#include "http_client/proxy_failure.hpp"
#include "http_client/url_parts.hpp"

#include "capture_sink.hpp"
#include "connect_proxy.hpp"
#include "loopback_server.hpp"
#include "scripted_server.hpp"
#include "one_proxy_resolver.hpp"
#include "platform/clock/manual_clock.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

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

namespace stdfs = std::filesystem;

// The keep-alive settings of a socket: on, idle seconds, interval seconds, probes.
struct KeepAlive {
  int on = -1;
  int idle = -1;
  int interval = -1;
  int probes = -1;
  bool operator==(const KeepAlive&) const = default;
};

// Those of every socket of this process connected to `port` on 127.0.0.1: the client's side of
// the connections to a server of this test.
std::vector<KeepAlive> keepalive_to(int port) {
  std::vector<KeepAlive> found;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    KeepAlive settings;
    socklen_t length = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &settings.on, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &settings.idle, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &settings.interval, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &settings.probes, &length);
    found.push_back(settings);
  }
  return found;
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

TEST(HttpTransfer, AClientKeepsItsConnectionsForItsNextRequests) {
  ::palisor::testing::TempDir temp;
  const auto tls = ::palisor::testing::make_test_certificate(temp.path());
  LoopbackServer server(tls);
  const std::string file = ::palisor::testing::pattern_bytes(1 << 20, 7);
  server.put("f.bin", file);
  ClientOptions options;
  options.proxy_for = [](std::string_view) { return ProxyDecision{}; };
  options.trust_file = tls.certificate;
  auto client = *build_client(options);

  {
    // A probe dropped once its headers are in, an error status dropped unread, a whole body:
    // one connection, one handshake.
    auto probe = client.get(server.url("f.bin"), {{"Range", "bytes=0-0"}});
    ASSERT_TRUE(headers_of(*probe));
    EXPECT_EQ(probe->status(), 206);
  }
  {
    auto missing = client.get(server.url("nothing"));
    ASSERT_TRUE(headers_of(*missing));
    EXPECT_EQ(missing->status(), 404);
  }
  auto whole = client.get(server.url("f.bin"));
  ASSERT_TRUE(headers_of(*whole));
  EXPECT_EQ(body_of(*whole).value(), file);
  whole.reset();
  EXPECT_EQ(server.handshakes(), 1);
  const auto ports = server.client_ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u) << ::testing::PrintToString(ports);

  // The idle connection the client keeps probes after 15 s of silence, every 15 s, 3 times.
  EXPECT_EQ(keepalive_to(server.port()), (std::vector<KeepAlive>{{1, 15, 15, 3}}));

  // Requests in flight together from several threads each have a connection of their own (the
  // idle one serves one of them), and each gets its own bytes.
  std::vector<std::thread> readers;
  std::vector<std::string> bodies(4);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    readers.emplace_back([&, i] {
      const std::size_t from = i * 1000;
      auto part = client.get(server.url("f.bin"),
                             {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + 299999)}});
      if (headers_of(*part)) bodies[i] = body_of(*part).value_or("failed");
    });
  }
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], file.substr(i * 1000, 300000)) << i;
  EXPECT_LE(server.handshakes(), 4);

  // Another client has a cache of its own: its request opens a connection.
  const long before = server.handshakes();
  auto other = *build_client(options);
  auto again = other.get(server.url("f.bin"), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(headers_of(*again));
  EXPECT_EQ(server.handshakes(), before + 1);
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

TEST(HttpTransfer, ATimeOutAfterTheRequestWentOutIsNoConnectError) {
  // The server answers a probe in full and keeps the connection; a later request on it (or on a
  // connection of its own) gets a header block that never ends, until libcurl's read time-out.
  using Reply = ::palisor::testing::ScriptedServer::Reply;
  ::palisor::testing::ScriptedServer server([](const std::string& head) {
    if (head.find("Range: bytes=0-0") != std::string::npos)
      return Reply{::palisor::testing::response_head("206 Partial Content",
                                                     {"Content-Range: bytes 0-0/10", "Content-Length: 1"}) + "x",
                   {}, {}, Reply::After::KeepOpen};
    return Reply{::palisor::testing::response_head("200 OK", {"Content-Length: 10"}, false)};
  });
  const std::string url = server.url("/f");
  ConnectProxy relay(ConnectProxy::Mode::Relay);
  struct Case {
    std::string name;
    std::string proxy;
    bool reuse;
  };
  const std::vector<Case> cases = {
      {"direct, new connection", "", false},
      {"direct, cached connection", "", true},
      {"tunnel, new connection", relay.url(), false},
      {"tunnel, cached connection", relay.url(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedCase world(c.proxy);
    world.options.read_timeout = 1s;
    auto client = *build_client(world.options);
    if (c.reuse) {
      auto probe = client.get(url, {{"Range", "bytes=0-0"}});
      ASSERT_TRUE(headers_of(*probe));
      ASSERT_EQ(body_of(*probe).value(), "x");
    }
    auto transfer = client.get(url);
    auto failed = headers_of(*transfer);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().connect_error) << failed.error().text();
    EXPECT_EQ(proxy_failure_of(failed.error(), world.cache), std::nullopt);
    // The origin's proxy answer stays: nothing on the way to the server failed.
    EXPECT_TRUE(world.cache.contains(origin_key(url)));
  }
  EXPECT_EQ(relay.tunnels(), 2);  // the cached tunnel carried both the probe and the request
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
