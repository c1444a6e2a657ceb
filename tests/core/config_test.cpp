// The application context of this build: identity, window record, policy text, plugin settings.
#include "core/config.hpp"

#include "build_settings.hpp"

// Must come before the header, which needs the width to map general names such as pcre2_compile to
// the functions for 8-bit code units.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

namespace palisor::config {
namespace {

TEST(Config, IdentityAndPackage) {
  const AppContext c = generated_context();
  EXPECT_EQ(c.identity.product_name, "Palisor");
  EXPECT_EQ(c.identity.main_binary_name, "Palisor");
  EXPECT_EQ(c.identity.version, "1.0.4");
  EXPECT_EQ(c.identity.identifier, std::string(build::kIdentifier));  // the build setting is its source
  EXPECT_EQ(c.identity.identifier, "com.palisor.app");
  // Only the three numbers are set. The last two members must be empty, so a suffix on the version
  // would fail here.
  EXPECT_EQ(c.package.version, (Semver{1, 0, 4, {}, {}}));
  EXPECT_EQ(c.package.description, "Behavioral observation and data collection");
  EXPECT_EQ(c.package.package_name, "palisor");
  EXPECT_EQ(c.assets, nullptr);  // the caller passes the table
  // The manifest is built with the context and leaves the program's own commands unchecked.
  ASSERT_NE(c.permissions, nullptr);
  EXPECT_FALSE(c.permissions->checks_program_commands);
}

TEST(Config, OneMainWindowAndNoRecoveryWindow) {
  const AppContext c = generated_context();
  // Asserted, not just expected, because the checks below read the window through a pointer and
  // would mean little with another set of windows.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c.window("recovery"), nullptr);
  EXPECT_FALSE(w->create_at_start);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Palisor");
  EXPECT_EQ(w->width, 1200);
  EXPECT_EQ(w->height, 800);
  EXPECT_EQ(w->min_width, 680);
  EXPECT_EQ(w->min_height, 540);
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_TRUE(w->center);
  EXPECT_TRUE(w->prevent_overflow);
  EXPECT_EQ(w->prevent_overflow_margin, 0);
  EXPECT_TRUE(w->resizable);
  EXPECT_FALSE(w->drag_drop_enabled);
  EXPECT_FALSE(w->zoom_hotkeys_enabled);
  EXPECT_FALSE(w->general_autofill);
  EXPECT_FALSE(w->devtools.has_value());
}

// Adds each non-empty setting behind one space and skips empty ones, so an origin that is not
// configured leaves no double or trailing space: "a" with "b", "" and "c" gives "a b c". The
// entries must not be null, since the first character of each is read.
std::string with_optional(std::string fixed, std::initializer_list<const char*> settings) {
  for (const char* s : settings) {
    if (*s != '\0') fixed += std::string(" ") + s;
  }
  return fixed;
}

TEST(Config, ContentSecurityPolicyText) {
  using namespace palisor::build;
  // The expected text takes its optional origins from the same build settings as the context, so
  // the test holds for builds with and without them. The order of directives and of the sources in
  // them is part of the comparison.
  const std::string expected =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
      with_optional("connect-src 'self' ipc: http://ipc.localhost",
                    {kAnalyticsOrigin, kFeedbackOrigin, kCrashReportHosts}) +
      "; img-src 'self' data: blob:; " + with_optional("frame-src 'self' blob:", {kFormsOrigin}) +
      "; object-src 'none'; base-uri 'self'; media-src 'self' asset: http://asset.localhost";
  const AppContext c = generated_context();
  EXPECT_EQ(csp_text(c.security.csp), expected);
  EXPECT_FALSE(c.security.dev_csp.has_value());
  EXPECT_EQ(c.security.asset_scope_allow, std::vector<std::string>{"palisor-data/interviews/**"});
  EXPECT_TRUE(c.security.asset_scope_deny.empty());
  EXPECT_TRUE(c.security.capabilities.empty());
}

TEST(Config, EmptyOriginsAreLeftOut) {
  // A directive without sources is written as its bare name, with no space after it, and the
  // separator stands only between directives.
  EXPECT_EQ(csp_text({{"connect-src", {"'self'"}}, {"frame-src", {}}}), "connect-src 'self'; frame-src");
}

TEST(Config, BundleAndPlugins) {
  const AppContext c = generated_context();
  EXPECT_EQ(c.bundle.sidecars, (std::vector<std::string>{"binaries/palisor-infer", "binaries/palisor-audio",
                                                         "binaries/palisor-ble-helper"}));
  EXPECT_EQ(c.bundle.icons.size(), 5u);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  // The two entries are read by index below, so their number is asserted first. The checks also
  // fix their order.
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins[0].first, "shell");
  EXPECT_EQ(c.plugins[1].first, "updater");
  const OrderedJson& updater = c.plugins[1].second;
  // The expected JSON goes through the same parser and writer as the actual value, so spacing
  // cannot make a difference but key order still does. Calling dump on each build setting adds the
  // quotes and escapes it needs inside the literal.
  EXPECT_EQ(write_json(updater), write_json(OrderedJson::parse(
                                     std::string(R"({"endpoints":[)") + Json(palisor::build::kUpdateEndpoint).dump() +
                                     R"(],"pubkey":)" + Json(palisor::build::kUpdatePubkey).dump() + "}")));
  EXPECT_EQ(updater.begin().key(), "endpoints");
  EXPECT_EQ(updater["endpoints"].size(), 1u);
  // The lookup gives a pointer that is null for an unknown name, so it is asserted before the next
  // line dereferences it.
  ASSERT_NE(c.plugin("shell"), nullptr);
  EXPECT_TRUE((*c.plugin("shell"))["open"].is_string());
}

// Whether the whole text matches the pattern (PCRE2, as the shell applies it).
bool admits(const std::string& pattern, const std::string& text) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                                 &code, &offset, nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  // The expectation above records the failure but does not end the function, so a pattern that did
  // not compile has to leave here before it is used.
  if (re == nullptr) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  // No anchoring option is passed, so a match anywhere in the text would count. The pattern has to
  // carry its own anchors for the refusals below to hold.
  const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  // A negative result means no match or a matching error, and both count as not admitted.
  return rc >= 0;
}

// The listed paths are closed on the main host, while the documentation host takes free paths of a
// limited character set.
TEST(UrlOpenPattern, AdmitsExactlyTheListedForms) {
  const std::string p = url_open_pattern("palisor.example", "docs.palisor.example", "support@palisor.example");
  for (const char* ok : {"https://palisor.example", "https://palisor.example/", "https://palisor.example/terms",
                         "https://palisor.example/privacy", "https://palisor.example/privacy/companion/",
                         "https://palisor.example/third-party-notices", "https://docs.palisor.example",
                         "https://docs.palisor.example/guide/getting_started-1",
                         "https://www.apple.com/legal/internet-services/itunes/dev/stdeula/",
                         "mailto:support@palisor.example"}) {
    EXPECT_TRUE(admits(p, ok)) << ok;
  }
  // Each entry is close to an admitted form and breaks one rule. The X shows that the dots of the
  // host are matched literally, the longer host name that the match does not stop at a prefix, and
  // the last entry that case matters. Queries and fragments are refused even on listed pages.
  for (const char* refused : {"http://palisor.example", "https://palisorXexample", "https://palisor.example/terms?x=1",
                              "https://palisor.example/terms#top", "https://palisor.example.evil.test",
                              "https://palisor.example/about", "https://docs.palisor.example/a.b",
                              "mailto:support@palisor.example?cc=x", "mailto:other@palisor.example",
                              "file:///etc/passwd", "https://palisor.example/privacy/other",
                              "HTTPS://palisor.example"}) {
    EXPECT_FALSE(admits(p, refused)) << refused;
  }
  // Without the host settings only the fixed forms remain.
  const std::string bare = url_open_pattern("", "", "support@palisor.example");
  EXPECT_FALSE(admits(bare, "https://"));
  EXPECT_TRUE(admits(bare, "mailto:support@palisor.example"));
}

}  // namespace
}  // namespace palisor::config
