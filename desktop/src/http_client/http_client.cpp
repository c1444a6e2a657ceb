#include "http_client/http_client.hpp"

#include "http_client/proxy_discovery.hpp"
#include "http_client/url_parts.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace palisor::http_client {
namespace {

// Body bytes held for the reader before libcurl is paused.
constexpr std::size_t kMaxPending = 1 << 20;

bool global_ready() {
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

}  // namespace

std::string HttpError::text() const {
  std::string out;
  for (const auto& part : chain) out += (out.empty() ? "" : ": ") + part;
  return out;
}

ClientOptions base_client_builder() {
  ClientOptions options;
  options.proxy_for = [](std::string_view url) { return system_proxy_for_url(url); };
  return options;
}

struct Transfer::Impl {
  std::shared_ptr<const ClientOptions> options;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string url;
  std::size_t redirects = 0;
  std::vector<std::string> requested;  // every URL of this redirect chain, the first included

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The current response block.
  int status = 0;
  std::multimap<std::string, std::string> headers;
  bool headers_done = false;
  bool discard_body = false;  // a redirect's body

  std::string pending;
  std::string spare;  // a returned buffer that pending takes over once it is handed out
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> early_error;  // refused before libcurl ran

  ~Impl() { release(); }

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
    auto& self = *static_cast<Impl*>(self_ptr);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      self.headers.clear();
      self.status = 0;
      const auto blank = line.find(' ');
      if (blank != std::string_view::npos) {
        int value = 0;
        for (std::size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          value = value * 10 + (line[i] - '0');
        self.status = value;
      }
    } else if (trim(line).empty()) {
      if (self.status >= 200) {
        self.headers_done = true;
        self.discard_body = is_redirect(self.status) && self.headers.contains("location");
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self.headers.emplace(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<Impl*>(self_ptr);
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
    return HttpError{{fmt::format("error sending request for url ({})", url), std::move(inner)}, url, connect};
  }

  // Starts (or restarts, for a redirect) the request of `url`.
  bool start() {
    release();
    status = 0;
    headers.clear();
    headers_done = false;
    discard_body = false;
    pending.clear();
    paused = false;
    done = false;
    result = CURLE_OK;
    error_buffer[0] = '\0';

    auto parts = parse_url(url);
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
    const ProxyDecision proxy = options->proxy_for ? options->proxy_for(url) : ProxyDecision{};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options->https_only ? "https" : "http,https");
    // An empty proxy turns libcurl's own reading of the proxy variables off.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    // Every proxied request goes through a tunnel, so a proxy sees no request line of ours.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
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
    if (options->receive_buffer) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(*options->receive_buffer));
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
    if (headers_done) return HttpError{{"error decoding response body", inner}, url, false};
    return request_error(std::move(inner), connect);
  }

  // Follows the redirect of a finished header block: false with early_error set when refused.
  bool follow() {
    const auto location = headers.find("location")->second;
    auto next = resolve_reference(url, location);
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
    const bool from_https = url.starts_with("https:");
    if ((next->scheme != "http" && next->scheme != "https") ||
        ((from_https || options->https_only) && next->scheme != "https")) {
      early_error = request_error(fmt::format("redirect to a {} URL refused", next->scheme), false);
      return false;
    }
    ++redirects;
    url = next->text;
    requested.push_back(url);
    return start();
  }
};

Transfer::Transfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transfer::~Transfer() = default;

std::optional<std::expected<void, HttpError>> Transfer::wait_headers(std::chrono::milliseconds slice) {
  auto& t = *impl_;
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

int Transfer::status() const { return impl_->status; }
const std::string& Transfer::url() const { return impl_->url; }

std::optional<std::string> Transfer::header(std::string_view lower_name) const {
  auto found = impl_->headers.find(std::string(lower_name));
  if (found == impl_->headers.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint64_t> Transfer::content_length() const {
  curl_off_t length = -1;
  if (impl_->easy == nullptr || curl_easy_getinfo(impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

Transfer::BodyItem Transfer::poll_body_chunk(std::chrono::milliseconds slice) {
  auto& t = *impl_;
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

void Transfer::recycle(std::string buffer) {
  if (buffer.capacity() > impl_->spare.capacity()) impl_->spare = std::move(buffer);
}

std::unique_ptr<Transfer> HttpClient::get(std::string_view url,
                                          std::vector<std::pair<std::string, std::string>> headers) const {
  auto impl = std::make_unique<Transfer::Impl>();
  impl->options = options_;
  impl->extra_headers = std::move(headers);
  impl->url = std::string(url);
  impl->requested.push_back(impl->url);
  impl->start();
  return std::make_unique<Transfer>(std::move(impl));
}

std::expected<HttpClient, std::string> build_client(ClientOptions options) {
  if (!global_ready()) return std::unexpected("Failed to initialise libcurl");
  return HttpClient(std::move(options));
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
  return fmt::format("{} {}", status, found == phrases.end() ? "<unknown status code>" : found->second);
}

}  // namespace palisor::http_client
