// The page server: answers the program's own pages (palisor://localhost/<key>) from the embedded
// asset table, decoding each value per request. HTML pages carry the content security policy with
// the script hashes of the table and the page's inline hashes added to "script-src". Immutable
// after construction; serve() may run on any thread.
#pragma once

#include "platform/shell/asset_table.hpp"
#include "platform/shell/file_body.hpp"
#include "platform/shell/ipc.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::shell {

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order: Content-Type first
  Bytes body;
  // When set, the body is these bytes of a file, read as the answer is sent (`body` stays empty).
  std::shared_ptr<FileBody> file = nullptr;
};

// The content type of a key by its extension ("application/octet-stream" for any other).
std::string_view asset_content_type(std::string_view key);

// The file bytes of one entry, or nothing when its value is not a brotli stream of the recorded size.
std::optional<Bytes> decode_asset(const AssetEntry& entry);

// An answer with a plain-text body.
PageResponse text_response(int status, std::string_view text);

class PageServer {
 public:
  PageServer(const AssetTable& table, std::vector<PolicyDirective> policy);

  // The answer for the path of a palisor://localhost address: "/" is "/index.html"; a miss is 404,
  // a value that does not decode 500.
  PageResponse serve(std::string_view path) const;
  // The policy header of one page.
  std::string policy_for(std::string_view page) const;

 private:
  const AssetTable* table_;
  std::vector<PolicyDirective> policy_;
};

}  // namespace palisor::shell
