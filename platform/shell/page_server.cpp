/*
 * Turns a request path into a complete response out of a table of compressed files. serve() maps
 * the path to a key, finds the entry, decompresses it and adds the headers, taking the content
 * type from the key and, for HTML, the policy text from policy_for(). Failures leave through
 * text_response() as plain text. The server keeps a pointer to the table, so the table has to
 * outlive it.
 */
#include "platform/shell/page_server.hpp"

#include <brotli/decode.h>

#include <array>

namespace palisor::shell {

std::string_view asset_content_type(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr std::array<Type, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  }};
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const Type& t : kTypes) {
    // The size test keeps a bare extension from counting as one: "/a/.js" leaves ".js", 3
    // characters against 3, and gets the fallback type. Endings are compared whole, case included,
    // so "x.woff2" does not match ".woff".
    if (name.size() > t.ext.size() && name.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::optional<Bytes> decode_asset(const AssetEntry& entry) {
  Bytes out(entry.decoded_size);
  std::size_t size = out.size();
  // An empty file is an empty stream too; the decoder wants a non-null output pointer.
  std::uint8_t none = 0;
  const BrotliDecoderResult result = BrotliDecoderDecompress(entry.value.size(), entry.value.data(), &size,
                                                             out.empty() ? &none : out.data());
  // size goes in as the buffer's capacity and comes back as the bytes written. A longer stream
  // does not fit and fails; a shorter one succeeds, so the second test is what catches it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.decoded_size) return std::nullopt;
  return out;
}

PageResponse text_response(int status, std::string_view text) {
  PageResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body.assign(text.begin(), text.end());
  return r;
}

PageServer::PageServer(const AssetTable& table, std::vector<PolicyDirective> policy)
    : table_(&table), policy_(std::move(policy)) {}

std::string PageServer::policy_for(std::string_view page) const {
  std::string out;
  auto add = [&out](std::string_view source) {
    out += ' ';
    out += source;
  };
  for (const PolicyDirective& d : policy_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) add(s);
    if (d.name == "script-src") {
      for (std::string_view h : table_->script_hashes) add(h);
      for (std::string_view h : table_->page_hashes(page)) add(h);
    }
  }
  return out;
}

PageResponse PageServer::serve(std::string_view path) const {
  const std::string_view key = path == "/" ? std::string_view("/index.html") : path;
  const AssetEntry* entry = table_->find(key);
  if (entry == nullptr) return text_response(404, "not found");
  std::optional<Bytes> bytes = decode_asset(*entry);
  if (!bytes) return text_response(500, "the embedded file cannot be decoded");
  PageResponse r;
  r.headers.emplace_back("Content-Type", std::string(asset_content_type(key)));
  // The key is tested, not the path, so a request for "/" gets the policy too.
  if (key.ends_with(".html")) r.headers.emplace_back("Content-Security-Policy", policy_for(key));
  r.body = std::move(*bytes);
  return r;
}

}  // namespace palisor::shell
