/*
 * Turns options into clients and starts their GET requests, while the transfer itself runs behind
 * the entry table of a lazily loaded module. Options normally start in base_client_builder, pass
 * through build_client, which pairs them with a connection pool, and are then read by each get. A
 * module that cannot be used is an error string from build_client, but a Transfer that reports
 * failure from get, so callers of get handle one kind of result. The trust file is the mutable
 * state kept here, guarded by its own mutex.
 */
#include "http_client/http_client.hpp"

#include "http_client/curl_module.hpp"
#include "http_client/proxy_discovery.hpp"
#include "platform/modules/program_module.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace palisor::http_client {
namespace {

modules::LazyModule<CurlModuleEntry> curl_transport{
    {"the HTTP client module", kCurlModuleName, kCurlModuleEntrySymbol, kCurlModuleBuild}};

// A request that could not start because the module cannot be used: it fails at its first wait.
class UnstartedTransfer final : public Transfer {
 public:
  UnstartedTransfer(std::string url, std::string why) : url_(std::move(url)), why_(std::move(why)) {}
  std::optional<std::expected<void, HttpError>> wait_headers(std::chrono::milliseconds) override {
    // Ignores the slice and answers at once, so a polling caller never sees the "nothing yet"
    // result.
    return std::unexpected(error());
  }
  int status() const override { return 0; }
  const std::string& url() const override { return url_; }
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }
  BodyItem poll_body_chunk(std::chrono::milliseconds) override { return BodyItem{BodyItem::Kind::Failed, {}, error()}; }
  void recycle(std::string) override {}

 private:
  HttpError error() const {
    // The outer text goes first and the cause second, the order HttpError::text() joins them in.
    return HttpError{{fmt::format("error sending request for url ({})", url_), why_}, url_, false};
  }
  std::string url_;
  std::string why_;
};

}  // namespace

std::expected<const CurlModuleEntry*, std::string> curl_module() { return curl_transport.entry(); }

std::string HttpError::text() const {
  std::string out;
  // The separator is chosen by whether out is still empty: {"a", "b"} gives "a: b", and an empty
  // chain gives an empty string.
  for (const auto& part : chain) out += (out.empty() ? "" : ": ") + part;
  return out;
}

namespace {

struct ProgramTrust {
  std::mutex mutex;
  std::optional<std::string> file;
};

// A function-local static is built on first call, thread-safely, so even code running during
// static initialisation can use it.
ProgramTrust& program_trust() {
  static ProgramTrust trust;
  return trust;
}

}  // namespace

void set_program_trust_file(std::optional<std::string> path) {
  std::lock_guard lock(program_trust().mutex);
  program_trust().file = std::move(path);
}

ClientOptions base_client_builder() {
  ClientOptions options;
  options.proxy_for = [](std::string_view url) { return system_proxy_for_url(url); };
  std::lock_guard lock(program_trust().mutex);
  // Copied under the lock: a later set_program_trust_file changes only options made after it, not
  // these or clients built from them.
  options.trust_file = program_trust().file;
  return options;
}

std::unique_ptr<Transfer> HttpClient::get(std::string_view url,
                                          std::vector<std::pair<std::string, std::string>> headers) const {
  if (options_->stand_in) return options_->stand_in(url, headers);
  auto module = curl_module();
  // The URL is copied because the view may end before the transfer does.
  if (!module) return std::make_unique<UnstartedTransfer>(std::string(url), std::move(module.error()));
  return (*module)->start_get(options_, pool_, url, std::move(headers));
}

std::expected<HttpClient, std::string> build_client(ClientOptions options) {
  // Tested before the module is touched; such a client carries a null pool, which get never
  // reaches because it checks stand_in first too.
  if (options.stand_in) return HttpClient(std::move(options), nullptr);
  auto module = curl_module();
  if (!module) return std::unexpected("Failed to initialise libcurl: " + module.error());
  if (!(*module)->global_init()) return std::unexpected("Failed to initialise libcurl");
  auto pool = (*module)->make_pool();
  if (!pool) return std::unexpected("Failed to initialise libcurl");
  return HttpClient(std::move(options), std::move(pool));
}

std::string status_text(int status) {
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {410, "Gone"},
      {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto found = phrases.find(status);
  // 404 gives "404 Not Found"; 418, absent from the table, gives "418 <unknown status code>".
  return fmt::format("{} {}", status, found == phrases.end() ? "<unknown status code>" : found->second);
}

}  // namespace palisor::http_client
