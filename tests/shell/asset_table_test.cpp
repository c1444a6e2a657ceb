// The generated asset table over the fixture folder (a page with inline script and style, a
// module, a nested ".mjs", a file without extension, an SVG) and the page server over it.
#include "core/base64.hpp"
#include "platform/shell/asset_table.hpp"
#include "platform/shell/page_server.hpp"

#include "shell_test_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace palisor::testing {
// The tests share this one table by const reference, and some compare addresses of its entries or
// keep iterators into it, so it has to stay in place and unchanged while they run. A test that
// needs a damaged table works on a copy.
const shell::AssetTable& fixture_assets();
}

namespace palisor::shell {
namespace {

using palisor::testing::file_bytes;
using palisor::testing::sha256_source;

// The expected bytes are read from this folder at run time, so the table has to be generated from
// the same file contents.
const std::filesystem::path kFolder = PALISOR_FIXTURE_WEB;



std::string body_text(const PageResponse& r) { return std::string(r.body.begin(), r.body.end()); }

std::string header(const PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// Order matters here: the page test expects the directives joined in this sequence, with the
// hashes added at the end of script-src, before object-src.
const std::vector<PolicyDirective> kPolicy = {{"default-src", {"'self'"}},
                                              {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
                                              {"object-src", {"'none'"}}};

TEST(AssetTableTest, EveryFileIsKeyedFoundAndDecodedToItsBytes) {
  const AssetTable& table = testing::fixture_assets();
  std::set<std::string> keys;
  for (const AssetEntry& e : table.entries) keys.insert(std::string(e.key));
  EXPECT_EQ(keys, (std::set<std::string>{"/_redirects", "/app.js", "/assets/logo.svg", "/index.html",
                                         "/nested/deep/worker.mjs"}));
  for (const AssetEntry& e : table.entries) {
    // Comparing addresses proves that find answers this very entry. Two entries under one key
    // would fail here, since find can answer only one of them.
    EXPECT_EQ(table.find(e.key), &e) << e.key;
    auto bytes = decode_asset(e);
    ASSERT_TRUE(bytes) << e.key;
    // substr(1) drops the leading slash, so "/app.js" becomes "app.js". Joining a path that starts
    // with a slash would discard kFolder.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file_bytes(kFolder / std::string(e.key.substr(1)))) << e.key;
  }
  // Keys match whole and byte for byte: another letter case, a folder, a trailing slash or line
  // feed, and a lost leading slash all miss.
  for (std::string_view miss : {"/Index.html", "/assets/", "/index.html/", "", "/nested/deep", "index.html",
                                "/app.js\n"}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
  }
}

TEST(AssetTableTest, ScriptAndInlineHashesMatchOpenSslOverTheFiles) {
  const AssetTable& table = testing::fixture_assets();
  const std::set<std::string> scripts(table.script_hashes.begin(), table.script_hashes.end());
  // Both ".js" and ".mjs" files count as scripts; the set leaves their order in the table open.
  EXPECT_EQ(scripts, (std::set<std::string>{sha256_source(file_bytes(kFolder / "app.js")),
                                            sha256_source(file_bytes(kFolder / "nested/deep/worker.mjs"))}));
  // The inline script (not the one with src) and the style element, by their text between the tags.
  const std::vector<std::string> inline_hashes(table.page_hashes("/index.html").begin(),
                                               table.page_hashes("/index.html").end());
  EXPECT_EQ(inline_hashes, (std::vector<std::string>{sha256_source("window.fixture = 1;"),
                                                     sha256_source("body { margin: 0 }")}));
  EXPECT_TRUE(table.page_hashes("/app.js").empty());
}

TEST(PageServerTest, PagesCarryThePolicyWithTheirHashesOtherFilesOnlyTheirType) {
  const AssetTable& table = testing::fixture_assets();
  const PageServer server(table, kPolicy);
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  // The table's script hashes come first, then the page's inline ones, each after one space; the
  // header is compared as exact text.
  for (std::string_view h : table.script_hashes) script_src += " " + std::string(h);
  for (std::string_view h : table.page_hashes("/index.html")) script_src += " " + std::string(h);
  // "/" must give the same answer as "/index.html".
  for (std::string_view path : {"/", "/index.html"}) {
    const PageResponse page = server.serve(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(page, "Content-Security-Policy"), "default-src 'self'; " + script_src + "; object-src 'none'");
    EXPECT_EQ(body_text(page), file_bytes(kFolder / "index.html"));
  }
  const PageResponse script = server.serve("/nested/deep/worker.mjs");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "<none>");
  EXPECT_EQ(header(server.serve("/_redirects"), "Content-Type"), "application/octet-stream");
  // An unknown path gets 404, not the index page as a fallback.
  EXPECT_EQ(server.serve("/Index.html").status, 404);
  EXPECT_EQ(server.serve("/assets/").status, 404);
}

TEST(PageServerTest, ContentTypesFollowTheExtension) {
  // The last cases fix the edges: a name that is only ".js" has no extension, a dot in a folder
  // name does not count, and "JS" is not "js".
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/a.html", "text/html; charset=utf-8"},       {"/a.js", "text/javascript; charset=utf-8"},
      {"/a.mjs", "text/javascript; charset=utf-8"},  {"/a.css", "text/css; charset=utf-8"},
      {"/a.svg", "image/svg+xml"},                   {"/a.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},  {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},                    {"/f.ttf", "font/ttf"},
      {"/f.otf", "font/otf"},                        {"/_redirects", "application/octet-stream"},
      {"/a.json", "application/octet-stream"},       {"/.js", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},  {"/a.JS", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(asset_content_type(key), type) << key;
}

TEST(PageServerTest, AValueThatFailsToDecodeFailsOnlyItsOwnRequest) {
  const AssetTable& good = testing::fixture_assets();
  std::vector<AssetEntry> entries(good.entries.begin(), good.entries.end());
  // Static, because the entry's value only refers to these bytes.
  static const std::uint8_t kGarbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  std::size_t corrupted = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key == "/app.js") {
      entries[i].value = kGarbage;
      corrupted = i;
    }
  }
  AssetTable table = good;
  table.entries = entries;
  const PageServer server(table, kPolicy);
  EXPECT_EQ(server.serve("/app.js").status, 500);
  // A stream that decodes to another size than recorded is a failure too.
  entries[corrupted] = good.entries[corrupted];
  // The stream is intact again, so only the recorded size, one byte too large, can cause this
  // failure. The edit goes through the vector after the server was built, so the vector must not
  // be resized.
  entries[corrupted].decoded_size += 1;
  EXPECT_EQ(server.serve("/app.js").status, 500);
  // The same server still answers the other keys, so one bad entry affects neither its
  // construction nor its other requests.
  for (const AssetEntry& e : good.entries) {
    if (e.key != "/app.js") {
      EXPECT_EQ(server.serve(e.key).status, 200) << e.key;
    }
  }
}

}  // namespace
}  // namespace palisor::shell
