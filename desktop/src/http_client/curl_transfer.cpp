// The HTTP client module, "palisor-http-client.so": the requests of http_client on libcurl's multi
// interface and the URL parser of url_parts on libcurl's URL API. The program loads it when it
// first builds a client or reads a URL (http_client/curl_module.hpp); its one exported symbol is
// the entry.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include "http_client/curl_module.hpp"

namespace palisor::http_client {
namespace {

// Body bytes held for the reader before libcurl is paused.
constexpr std::size_t kMaxPending = 1 << 20;

bool global_init() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::optional<std::uint32_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::expected<UrlParts, std::string> parts_of(CURLU* url) {
  UrlParts parts;
  parts.scheme = part(url, CURLUPART_SCHEME).value_or("");
  parts.host = part(url, CURLUPART_HOST).value_or("");
  parts.port = number(part(url, CURLUPART_PORT));
  if (!parts.port) {
    parts.default_port = number(part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT));
  } else {
    // The scheme's default port, also when the URL names one.
    UrlHandle probe(curl_url());
    const std::string bare = parts.scheme + "://x";
    if (probe && curl_url_set(probe.get(), CURLUPART_URL, bare.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
      parts.default_port = number(part(probe.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  }
  parts.text = part(url, CURLUPART_URL).value_or("");
  return parts;
}

std::expected<UrlParts, std::string> curl_parse_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string owned(text);
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));
  return parts_of(url.get());
}

std::expected<UrlParts, std::string> curl_resolve_reference(std::string_view base, std::string_view reference) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string owned_base(base);
  const std::string owned_reference(reference);
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK)
    code = curl_url_set(url.get(), CURLUPART_URL, owned_reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));
  return parts_of(url.get());
}

// One request on its own multi handle, pumped by the caller's waits.
class CurlTransfer final : public Transfer {
 public:
  std::shared_ptr<const ClientOptions> options;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string url_;
  std::size_t redirects = 0;
  std::vector<std::string> requested;  // every URL of this redirect chain, the first included

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The current response block.
  int status_ = 0;
  std::multimap<std::string, std::string> headers;
  bool headers_done = false;
  bool discard_body = false;  // a redirect's body

  std::string pending;
  std::string spare;  // a returned buffer that pending takes over once it is handed out
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> early_error;  // refused before libcurl ran

  ~CurlTransfer() override { release(); }

  void release() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (header_list != nullptr) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<CurlTransfer*>(self_ptr);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      self.headers.clear();
      self.status_ = 0;
      const auto blank = line.find(' ');
      if (blank != std::string_view::npos) {
        int value = 0;
        for (std::size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          value = value * 10 + (line[i] - '0');
        self.status_ = value;
      }
    } else if (trim(line).empty()) {
      if (self.status_ >= 200) {
        self.headers_done = true;
        self.discard_body = is_redirect(self.status_) && self.headers.contains("location");
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self.headers.emplace(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<CurlTransfer*>(self_ptr);
    const std::size_t length = size * count;
    if (self.discard_body) return length;
    if (self.pending.size() >= kMaxPending) {
      self.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self.pending.append(data, length);
    return length;
  }

  HttpError request_error(std::string inner, bool connect) const {
    return HttpError{{fmt::format("error sending request for url ({})", url_), std::move(inner)}, url_, connect};
  }

  // Starts (or restarts, for a redirect) the request of `url_`.
  bool start() {
    release();
    status_ = 0;
    headers.clear();
    headers_done = false;
    discard_body = false;
    pending.clear();
    paused = false;
    done = false;
    result = CURLE_OK;
    error_buffer[0] = '\0';

    auto parts = curl_parse_url(url_);
    if (!parts) {
      early_error = request_error("builder error: " + parts.error(), false);
      return false;
    }
    if (parts->scheme != "https" && (options->https_only || parts->scheme != "http")) {
      early_error = request_error(fmt::format("URL scheme is not allowed: {}", parts->scheme), false);
      return false;
    }
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      early_error = request_error("out of memory", false);
      return false;
    }
    header_list = curl_slist_append(header_list, "Accept: */*");
    for (const auto& [name, value] : extra_headers)
      header_list = curl_slist_append(header_list, fmt::format("{}: {}", name, value).c_str());
    const ProxyDecision proxy = options->proxy_for ? options->proxy_for(url_) : ProxyDecision{};

    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options->https_only ? "https" : "http,https");
    // An empty proxy turns libcurl's own reading of the proxy variables off.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    // Every proxied request goes through a tunnel, so a proxy sees no request line of ours.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
    if (options->connect_timeout)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options->connect_timeout->count()));
    if (options->read_timeout) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options->read_timeout->count()));
    }
    if (options->receive_buffer)
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(*options->receive_buffer));
    if (options->trust_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options->trust_file->c_str());
    curl_multi_add_handle(multi, easy);
    return true;
  }

  // Lets libcurl work for at most `slice`.
  void pump(std::chrono::milliseconds slice) {
    if (done || multi == nullptr) return;
    int running = 0;
    curl_multi_perform(multi, &running);
    collect();
    if (done || !pending.empty()) return;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(0, slice.count())), nullptr);
    curl_multi_perform(multi, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
  }

  HttpError failure() const {
    long connect_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code == 407) return request_error("proxy authorization required", true);
    std::string inner = error_buffer[0] != '\0' ? std::string(trim(error_buffer)) : curl_easy_strerror(result);
    const bool tunnel_failed = connect_code != 0 && (connect_code < 200 || connect_code > 299);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    const bool connect = tunnel_failed || result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                         result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_SSL_CONNECT_ERROR ||
                         (result == CURLE_OPERATION_TIMEDOUT && connect_time == 0);
    if (headers_done) return HttpError{{"error decoding response body", inner}, url_, false};
    return request_error(std::move(inner), connect);
  }

  // Follows the redirect of a finished header block: false with early_error set when refused.
  bool follow() {
    const auto location = headers.find("location")->second;
    auto next = curl_resolve_reference(url_, location);
    if (!next) {
      early_error = request_error("invalid redirect location: " + next.error(), false);
      return false;
    }
    if (options->redirect_rule) {
      if (auto refused = options->redirect_rule(*next, requested)) {
        early_error = request_error(std::move(*refused), false);
        return false;
      }
    }
    if (redirects >= options->max_redirects) {
      early_error = request_error("too many redirects", false);
      return false;
    }
    const bool from_https = url_.starts_with("https:");
    if ((next->scheme != "http" && next->scheme != "https") ||
        ((from_https || options->https_only) && next->scheme != "https")) {
      early_error = request_error(fmt::format("redirect to a {} URL refused", next->scheme), false);
      return false;
    }
    ++redirects;
    url_ = next->text;
    requested.push_back(url_);
    return start();
  }

  std::optional<std::expected<void, HttpError>> wait_headers(std::chrono::milliseconds slice) override {
    auto& t = *this;
    for (int round = 0; round < 2; ++round) {
      if (t.early_error) return std::unexpected(*t.early_error);
      if (t.headers_done) {
        if (!t.discard_body) return std::expected<void, HttpError>{};
        if (!t.follow()) return std::unexpected(*t.early_error);
        return std::nullopt;
      }
      if (t.done) return std::unexpected(t.failure());
      if (round == 0) t.pump(slice);
    }
    return std::nullopt;
  }

  int status() const override { return status_; }
  const std::string& url() const override { return url_; }

  std::optional<std::string> header(std::string_view lower_name) const override {
    auto found = headers.find(std::string(lower_name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::uint64_t> content_length() const override {
    curl_off_t length = -1;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  BodyItem poll_body_chunk(std::chrono::milliseconds slice) override {
    auto& t = *this;
    for (int round = 0; round < 2; ++round) {
      if (!t.pending.empty()) {
        BodyItem item{BodyItem::Kind::Data, std::move(t.pending), {}};
        t.pending = std::move(t.spare);
        t.pending.clear();
        t.spare = std::string();
        if (t.paused) {
          t.paused = false;
          curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        return item;
      }
      if (t.done) {
        if (t.result == CURLE_OK) return BodyItem{BodyItem::Kind::End, {}, {}};
        return BodyItem{BodyItem::Kind::Failed, {}, t.failure()};
      }
      if (round == 0) t.pump(slice);
    }
    return BodyItem{};
  }

  void recycle(std::string buffer) override {
    if (buffer.capacity() > spare.capacity()) spare = std::move(buffer);
  }
};

std::unique_ptr<Transfer> start_get(std::shared_ptr<const ClientOptions> options, std::string_view url,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  auto transfer = std::make_unique<CurlTransfer>();
  transfer->options = std::move(options);
  transfer->extra_headers = std::move(headers);
  transfer->url_ = std::string(url);
  transfer->requested.push_back(transfer->url_);
  transfer->start();
  return transfer;
}

}  // namespace
}  // namespace palisor::http_client

extern "C" __attribute__((visibility("default"))) const palisor::http_client::CurlModuleEntry palisor_http_client_entry;
const palisor::http_client::CurlModuleEntry palisor_http_client_entry{
    palisor::http_client::kCurlModuleBuild, &palisor::http_client::global_init, &palisor::http_client::start_get,
    &palisor::http_client::curl_parse_url, &palisor::http_client::curl_resolve_reference};
