// The pure rules of updates: which URLs share an origin, which endpoint the settings name, how
// the redirect rule counts, and how a check's result changes PendingUpdate.
#include "updater/pending_update.hpp"
#include "updater/update_origin.hpp"

#include "capture_sink.hpp"

#include <gtest/gtest.h>

namespace palisor::updater {
namespace {

// Both URLs must agree in scheme, host and port once a missing port is filled in from the scheme:
// https without a port equals ":443", while http on 443 still differs from https by its scheme.
// Host letters compare without case, a subdomain is another host, and two file URLs count as one
// origin.
TEST(SameOriginTest, SchemeHostAndEffectivePort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://u.example/latest.json", "https://u.example/pkg/1.tar", true},
      {"https://u.example/latest.json", "https://u.example:443/pkg", true},
      {"http://u.example:80/latest.json", "http://u.example/pkg", true},
      {"https://u.example:8443/latest.json", "https://u.example:8443/x", true},
      {"https://u.example/latest.json", "https://u.example:8443/x", false},
      {"https://u.example/latest.json", "http://u.example/x", false},
      {"https://u.example/latest.json", "http://u.example:443/x", false},
      {"https://u.example/latest.json", "https://cdn.u.example/x", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"https://U.EXAMPLE/a", "https://u.example/b", true},
      {"file:///a", "file:///b", true},
      {"https://u.example/a", "not a url", false},
  };
  for (const auto& c : cases) {
    // Both orders are asked because the answer must not depend on which URL comes first; this also
    // puts the string that does not parse on either side.
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// With nullopt the plugin list stays empty, which is a different case from an "updater" entry
// whose settings are unusable.
config::AppContext context_with(std::optional<OrderedJson> updater) {
  config::AppContext context;
  if (updater) context.plugins.emplace_back("updater", std::move(*updater));
  return context;
}

TEST(ReadUpdateEndpointTest, OnlyAFirstEntryThatParses) {
  // The second entry "x" does not spoil the result, since the first one alone decides.
  EXPECT_EQ(read_update_endpoint(context_with(OrderedJson{{"endpoints", {"https://u.example/latest.json", "x"}}})),
            "https://u.example/latest.json");
  // The rows go one step deeper each time: no updater entry, settings that are no object, no
  // endpoints, endpoints that are no array, an empty array, then a first entry that is a number,
  // empty or without a scheme.
  const std::vector<std::optional<OrderedJson>> absent = {
      std::nullopt,
      OrderedJson::array(),
      OrderedJson{{"pubkey", "k"}},
      OrderedJson{{"endpoints", "https://u.example/latest.json"}},
      OrderedJson{{"endpoints", OrderedJson::array()}},
      OrderedJson{{"endpoints", {7}}},
      OrderedJson{{"endpoints", {""}}},
      OrderedJson{{"endpoints", {"no scheme at all"}}},
  };
  for (const auto& settings : absent) EXPECT_FALSE(read_update_endpoint(context_with(settings))) << (settings ? settings->dump() : "none");
}

// The number passed counts the redirect being judged, so 9 is still followed and 10 is refused. A
// nullopt answer means follow; a string is the refusal.
TEST(UpdateRedirectRuleTest, NineSameOriginRedirectsAndNoOtherOrigin) {
  testing::ScopedCapture capture;
  const std::string endpoint = "https://u.example/latest.json";
  const auto same = http_client::parse_url("https://u.example:443/next");
  ASSERT_TRUE(same);
  EXPECT_EQ(update_redirect_rule(endpoint, *same, 1), std::nullopt);
  EXPECT_EQ(update_redirect_rule(endpoint, *same, 9), std::nullopt) << "the ninth redirect is followed";
  EXPECT_EQ(update_redirect_rule(endpoint, *same, 10), "too many update redirects");
  // Judged as redirect 1, far below the limit, so the refusal can come from the origin alone.
  const auto other = http_client::parse_url("https://evil.example/latest.json");
  ASSERT_TRUE(other);
  const std::string refusal = "refusing update redirect to 'evil.example' — not the updater endpoint's origin";
  EXPECT_EQ(update_redirect_rule(endpoint, *other, 1), refusal);
  // The list must match exactly, so the refusal for too many redirects has logged no warning under
  // this target.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::updater_check"),
            std::vector<std::string>{"[updater_check] " + refusal});
}

UpdateRecord record(const std::string& version) {
  UpdateRecord r;
  r.version = version;
  return r;
}

// The generation stays at 5 and the download is kept only when the same version is found again.
// Every other row moves it to 6, even nothing after nothing, and ends without a download.
TEST(StoreCheckedUpdateTest, GenerationAndDownloadFollowTheFoundVersion) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // found before
    bool downloaded;                    // a package of `before` parked
    std::optional<std::string> after;   // the new check's result
    std::uint64_t generation;           // from 5
    bool keeps_download;
  };
  const std::vector<Case> cases = {
      {"nothing, then nothing", std::nullopt, false, std::nullopt, 6, false},
      {"nothing, then one", std::nullopt, false, "1.1.0", 6, false},
      {"one, then nothing", "1.1.0", true, std::nullopt, 6, false},
      {"the same again", "1.1.0", true, "1.1.0", 5, true},
      {"another version", "1.1.0", true, "1.2.0", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingUpdateData data;
    data.check_generation = 5;
    if (c.before) data.found = record(*c.before);
    // A row with downloaded set must also have before set, because the parked package takes its
    // version from there.
    if (c.downloaded) data.downloaded = DownloadedUpdate{record(*c.before), "bytes"};
    store_checked_update(data, c.after ? std::optional(record(*c.after)) : std::nullopt);
    EXPECT_EQ(data.check_generation, c.generation);
    EXPECT_EQ(data.found ? std::optional(data.found->version) : std::nullopt, c.after);
    EXPECT_EQ(data.downloaded.has_value(), c.keeps_download);
  }
}

}  // namespace
}  // namespace palisor::updater
