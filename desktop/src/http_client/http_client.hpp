// The HTTP client every download builds its own copy of: GET requests on libcurl's multi
// interface, driven by the calling thread in waits of a bounded slice, so a caller can look at
// its cancel flag between slices. libcurl is the HTTP client module's (curl_module.hpp), loaded
// by the first client built or URL read; without it no client is built and a request fails with
// why. Each request asks the client's proxy rule for its proxy (by default the per-origin cache
// of proxy_discovery); libcurl reads no proxy setting itself. Redirects are followed here, up to
// 10, only to http or https (https only when the client says so) and never from https to http.
// TLS checks stay on. Every request of a client (and of its copies) shares the client's one
// connection cache: a connection a request left open serves the next one to its host, until it
// has been idle 90 s; connections send TCP keep-alive probes after 15 s of silence, every 15 s,
// 3 of them. A client may be used from any thread, by several at once; a Transfer is used by one
// thread at a time.
#pragma once

#include "http_client/proxy_list.hpp"
#include "http_client/url_parts.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::http_client {

// A failed request or body: the display texts of the error and its sources, outermost first.
struct HttpError {
  std::vector<std::string> chain;
  std::optional<std::string> url;  // the request URL, when the error belongs to one
  bool connect_error = false;      // establishing the connection (or the proxy tunnel) failed
  // The chain joined with ": ".
  std::string text() const;
};

// One request in flight and, once its headers are in, its streamed body. The module's transfer
// on libcurl, one that could not start, or a client's stand-in.
class Transfer {
 public:
  Transfer() = default;
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits at most `slice` for the final response's headers (redirects followed): nothing while
  // they have not come, else success or the request's error.
  virtual std::optional<std::expected<void, HttpError>> wait_headers(std::chrono::milliseconds slice) = 0;

  // Of the final response, once its headers are in.
  virtual int status() const = 0;
  virtual const std::string& url() const = 0;
  // The first value of a header (name in lower case).
  virtual std::optional<std::string> header(std::string_view lower_name) const = 0;
  // The body's exact length, when the server gave one.
  virtual std::optional<std::uint64_t> content_length() const = 0;

  // The next item of the body within `slice`: data, the end, an error, or nothing yet.
  struct BodyItem {
    enum class Kind { Pending, Data, End, Failed };
    Kind kind = Kind::Pending;
    std::string data;
    HttpError error;
  };
  virtual BodyItem poll_body_chunk(std::chrono::milliseconds slice) = 0;
  // Hands a chunk's buffer back once read, so later chunks reuse its memory.
  virtual void recycle(std::string buffer) = 0;
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool https_only = false;  // refuse http requests and redirects to http
  std::size_t max_redirects = 10;
  // The proxy of one request URL; none goes direct.
  std::function<ProxyDecision(std::string_view url)> proxy_for;
  // A request fails when no byte arrives for this long (after the connection is up).
  std::optional<std::chrono::seconds> read_timeout;
  // The size of libcurl's receive buffer, which bounds one body chunk; libcurl's default when unset.
  std::optional<std::size_t> receive_buffer;
  // A PEM file of the only certificates to trust in place of the system's (tests' own servers).
  std::optional<std::string> trust_file;
  // Asked before each redirect is followed, with its resolved target and the URLs requested so far
  // in this chain (the first one included): a text refuses the redirect and fails the request
  // with it as the cause. Checked before the redirect limit.
  std::function<std::optional<std::string>(const UrlParts& target, const std::vector<std::string>& requested)>
      redirect_rule;
  // A stand-in for the network, for tests that run a download on their own clock: when set, it
  // makes every request of the client (the URL and the extra headers), and no module is loaded.
  std::function<std::unique_ptr<Transfer>(std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& headers)>
      stand_in;
};

// The defaults every caller starts from: the program's proxy cache as the proxy rule, 10
// redirects, no time-outs.
ClientOptions base_client_builder();

// The certificates that every client made from base_client_builder() trusts in place of the
// system's: none (the system's) unless a program built for tests names its own authority here,
// before its first request. Any thread.
void set_program_trust_file(std::optional<std::string> path);

// The connection cache of one client (the HTTP client module's); copies of the client share it.
class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
};

class HttpClient {
 public:
  HttpClient(ClientOptions options, std::shared_ptr<ConnectionPool> pool)
      : options_(std::make_shared<const ClientOptions>(std::move(options))), pool_(std::move(pool)) {}
  // Starts a GET of the URL with extra headers ("Accept: */*" is always sent).
  std::unique_ptr<Transfer> get(std::string_view url, std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<ConnectionPool> pool_;
};

// Builds the client: "Failed to initialise libcurl" when the library cannot start, followed by
// ": " and why when its module cannot be used.
std::expected<HttpClient, std::string> build_client(ClientOptions options);

// A status as its number, a blank and its standard reason phrase ("200 OK"), or
// "<unknown status code>" for a number without one.
std::string status_text(int status);

}  // namespace palisor::http_client
