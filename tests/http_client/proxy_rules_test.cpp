// Proxy lists and bypass patterns, the discovery's attempts over a scripted resolver, the
// environment's settings, and the per-origin cache's freshness.
#include "http_client/proxy_discovery.hpp"
#include "http_client/proxy_list.hpp"
#include "http_client/url_parts.hpp"

#include "capture_sink.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace palisor::http_client {
namespace {

using namespace std::chrono_literals;

TEST(ProxyList, StaticListsAndScriptAnswers) {
  struct Case {
    const char* url;
    const char* list;
    std::optional<const char*> bypass;
    ProxyDecision expected;
  };
  const Case cases[] = {
      {"https://h.example/f", "http=a:80;https=b:443", std::nullopt, "http://b:443/"},
      {"http://h.example/f", "http=a:80;https=b:443", std::nullopt, "http://a:80/"},
      {"ftp://h.example/f", "http=a:80;https=b:443", std::nullopt, std::nullopt},
      {"http://h.example/f", "https://c:8443", std::nullopt, "https://c:8443/"},
      {"https://h.example/f", "HTTPS=b:443", std::nullopt, "http://b:443/"},
      {"https://h.example/f", "https=;b:1", std::nullopt, "http://b:1/"},
      {"https://h.example/f", "PROXY p:8080; DIRECT", std::nullopt, "http://p:8080/"},
      {"https://h.example/f", "DIRECT;PROXY p:8080", std::nullopt, std::nullopt},
      {"https://h.example/f", "SOCKS s:1080; PROXY p:3128", std::nullopt, "http://p:3128/"},
      {"https://h.example/f", "SOCKS s:1080", std::nullopt, std::nullopt},
      {"https://h.example/f", "HTTPS s:1443", std::nullopt, "https://s:1443/"},
      {"https://h.example/f", "PROXY", std::nullopt, std::nullopt},
      {"https://h.example/f", "proxy\u2003p:1\u00a0", std::nullopt, "http://p:1/"},
      {"https://intranet/f", "p:1", "<local>", std::nullopt},
      {"https://intranet.corp/f", "p:1", "<local>", "http://p:1/"},
      {"https://a.corp:8443/f", "p:1", "*.corp:8443", std::nullopt},
      {"https://a.corp/f", "p:1", "*.corp:8443", "http://p:1/"},
      {"https://a.corp/f", "p:1", "*.corp:443", std::nullopt},
      {"https://A.Corp/f", "p:1", "*.CORP", std::nullopt},
      {"https://a.corp:8443/f", "p:1", "*.corp", std::nullopt},
      {"http://10.1.2.3/f", "p:1", "10.*", std::nullopt},
      {"http://a.corp/f", "p:1", "a.corp:", "http://p:1/"},
      {"http://a.corp/f", "p:1", "x; a.corp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_proxy_list(c.url, c.list, c.bypass ? std::optional<std::string_view>(*c.bypass) : std::nullopt);
    ASSERT_TRUE(got) << c.url << " " << c.list << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.url << " " << c.list;
  }
  auto unusable = parse_proxy_list("https://h.example/f", "http://[::1", std::nullopt);
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(unusable.error().starts_with("unusable proxy entry: ")) << unusable.error();
}

TEST(ProxyList, BypassPatterns) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "", true},          {"*", "a.b", true},        {"a*c", "abc", true},     {"a*c", "abcd", false},
      {"*.corp", "a.corp", true}, {"*.corp", "corp", false}, {"a**", "a", true},       {"*b*b", "abxbb", true},
      {"ab", "a", false},       {"a", "ab", false},        {"*a", "bbbbbbbbba", true}, {"x*y*z", "xaayzz", true},
  };
  for (const auto& [pattern, host, expected] : cases)
    EXPECT_EQ(bypass_pattern_matches(pattern, host), expected) << pattern << " " << host;
}

TEST(ProxyList, OriginKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/a/b?c", "https://h.example"},
      {"https://h.example:443/x", "https://h.example"},
      {"https://h.example:8443/x", "https://h.example:8443"},
      {"http://h.example:443/x", "http://h.example:443"},
      {"file:///etc/hostname", "null"},
      {"not a url", "null"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(origin_key(url), key) << url;
}

// A resolver that answers from a script and records the attempts made.
class ScriptedResolver final : public proxy::ProxyResolver {
 public:
  std::expected<proxy::ProxySettings, std::uint32_t> settings_answer = proxy::ProxySettings{};
  std::map<proxy::Attempt, std::expected<proxy::AttemptAnswer, std::uint32_t>> answers;
  std::vector<proxy::Attempt> asked;
  int settings_calls = 0;

  std::expected<proxy::ProxySettings, std::uint32_t> settings() override {
    ++settings_calls;
    return settings_answer;
  }
  std::expected<proxy::AttemptAnswer, std::uint32_t> proxy_for_url(std::string_view, proxy::Attempt attempt,
                                                                    std::string_view) override {
    asked.push_back(attempt);
    return answers.at(attempt);
  }
};

std::string logged(::palisor::testing::ScopedCapture& capture) {
  std::string text;
  for (const auto& record : capture.sink().records()) text += record.message + "\n";
  return text;
}

proxy::AttemptAnswer named(const char* list) { return proxy::AttemptAnswer{true, list, std::nullopt}; }

TEST(ProxyDiscovery, AttemptsInOrder) {
  using proxy::Attempt;
  struct Case {
    const char* what;
    bool auto_detect;
    bool script;
    std::optional<const char*> static_list;
    std::optional<std::expected<proxy::AttemptAnswer, std::uint32_t>> detected;
    std::optional<std::expected<proxy::AttemptAnswer, std::uint32_t>> scripted;
    ProxyDecision expected;
    std::vector<Attempt> attempts;
    const char* log_piece;
  };
  const Case cases[] = {
      {"detection finds nothing", true, false, std::nullopt, std::unexpected(12180u), std::nullopt, std::nullopt,
       {Attempt::AutoDetect}, "proxy auto-detect found nothing: WinHttpGetProxyForUrl failed: error 12180"},
      {"script after failed detection", true, true, std::nullopt, std::unexpected(12180u),
       named("PROXY p:8080; DIRECT"), "http://p:8080/", {Attempt::AutoDetect, Attempt::Script}, ""},
      {"script says direct over static", false, true, "s:1", std::nullopt, proxy::AttemptAnswer{false, {}, {}},
       std::nullopt, {Attempt::Script}, ""},
      {"detection sign-in stops before the script", true, true, "s:1", std::unexpected(12015u), named("PROXY p:1"),
       "http://s:1/", {Attempt::AutoDetect},
       "the auto-detected PAC server asked for a Windows sign-in, which Palisor sends only to a setup script set in "
       "Internet settings (error 12015)"},
      {"script sign-in falls back to static", false, true, "s:1", std::nullopt, std::unexpected(12015u),
       "http://s:1/", {Attempt::Script}, "WinHttpGetProxyForUrl failed: error 12015"},
      {"unusable script entry falls back", false, true, "s:1", std::nullopt, named("http://[::1"), "http://s:1/",
       {Attempt::Script}, "trying the static proxy: unusable proxy entry"},
      {"no attempts, static", false, false, "s:1", std::nullopt, std::nullopt, "http://s:1/", {}, ""},
  };
  for (const auto& c : cases) {
    ScriptedResolver resolver;
    resolver.settings_answer = proxy::ProxySettings{
        c.auto_detect, c.script ? std::optional<std::string>("http://wpad/p.pac") : std::nullopt,
        c.static_list ? std::optional<std::string>(*c.static_list) : std::nullopt, std::nullopt};
    if (c.detected) resolver.answers.emplace(Attempt::AutoDetect, *c.detected);
    if (c.scripted) resolver.answers.emplace(Attempt::Script, *c.scripted);
    ::palisor::testing::ScopedCapture capture;
    auto got = resolve_system_proxy(resolver, "https://h.example/f");
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.what;
    EXPECT_EQ(resolver.asked, c.attempts) << c.what;
    if (*c.log_piece) {
      EXPECT_NE(logged(capture).find(c.log_piece), std::string::npos) << c.what << "\n" << logged(capture);
    }
  }
}

TEST(ProxyDiscovery, SettingsFailures) {
  ScriptedResolver resolver;
  resolver.settings_answer = std::unexpected(2u);
  EXPECT_EQ(resolve_system_proxy(resolver, "https://h/").value(), ProxyDecision{});
  resolver.settings_answer = std::unexpected(5u);
  auto failed = resolve_system_proxy(resolver, "https://h/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "WinHttpGetIEProxyConfigForCurrentUser failed: error 5");
  resolver.settings_answer = proxy::ProxySettings{false, std::nullopt, "http://[::1", std::nullopt};
  EXPECT_FALSE(resolve_system_proxy(resolver, "https://h/"));
}

TEST(ProxyDiscovery, EnvironmentSettings) {
  std::map<std::string, std::string> vars = {{"http_proxy", "http://user:pw@p:3128"},
                                             {"HTTPS_PROXY", "s:8443"},
                                             {"HTTP_PROXY", "ignored:1"},
                                             {"no_proxy", " .corp, localhost:8080 ,*"}};
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    return found == vars.end() ? std::nullopt : std::optional(found->second);
  };
  auto settings = proxy::settings_from_environment(env);
  EXPECT_FALSE(settings.auto_detect);
  EXPECT_EQ(settings.static_list, "http=http://user:pw@p:3128;https=s:8443");
  EXPECT_EQ(settings.bypass_list, "corp;*.corp;localhost:8080;*.localhost:8080;*");
  vars = {{"all_proxy", "a:1"}, {"no_proxy", "corp"}};
  settings = proxy::settings_from_environment(env);
  EXPECT_EQ(settings.static_list, "a:1");
  auto through = parse_proxy_list("https://h.example/", *settings.static_list, *settings.bypass_list);
  EXPECT_EQ(*through, "http://a:1/");
  EXPECT_EQ(*parse_proxy_list("https://x.corp/", *settings.static_list, *settings.bypass_list), std::nullopt);
  EXPECT_EQ(*parse_proxy_list("https://corp/", *settings.static_list, *settings.bypass_list), std::nullopt);
  EXPECT_EQ(*parse_proxy_list("https://xcorp/", *settings.static_list, *settings.bypass_list), "http://a:1/");
}

TEST(ProxyCache, FreshForThreeHundredSecondsAndRemovable) {
  clock::ManualClock clock;
  ScriptedResolver resolver;
  resolver.settings_answer = proxy::ProxySettings{false, std::nullopt, "p:1", std::nullopt};
  ProxyCache cache(clock, resolver);
  EXPECT_EQ(cache.proxy_for_url("https://h.example/a"), "http://p:1/");
  EXPECT_EQ(resolver.settings_calls, 1);
  clock.advance(299s);
  EXPECT_EQ(cache.proxy_for_url("https://h.example/b"), "http://p:1/");
  EXPECT_EQ(resolver.settings_calls, 1);
  clock.advance(1s);
  resolver.settings_answer = proxy::ProxySettings{};
  EXPECT_EQ(cache.proxy_for_url("https://h.example/c"), std::nullopt);
  EXPECT_EQ(resolver.settings_calls, 2);
  EXPECT_TRUE(cache.contains("https://h.example"));
  EXPECT_FALSE(cache.holds_proxy("https://h.example"));
  // A discovery error goes direct and is cached like any answer.
  resolver.settings_answer = std::unexpected(5u);
  EXPECT_EQ(cache.proxy_for_url("https://other.example/"), std::nullopt);
  EXPECT_EQ(cache.proxy_for_url("https://other.example/"), std::nullopt);
  EXPECT_EQ(resolver.settings_calls, 3);
  cache.remove("https://other.example");
  EXPECT_FALSE(cache.contains("https://other.example"));
}

}  // namespace
}  // namespace palisor::http_client
