// The HTTP client module, "palisor-http-client.so": the requests of http_client on libcurl's multi
// interface, one multi handle (and so one connection cache) per client, and the URL parser of
// url_parts on libcurl's URL API. The program loads it when it
// first builds a client or reads a URL (http_client/curl_module.hpp); its one exported symbol is
// the entry.
#include <curl/curl.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "http_client/curl_module.hpp"

namespace palisor::http_client {
namespace {

// Body bytes held for the reader before libcurl is paused.
constexpr std::size_t kMaxPending = 1 << 20;
// Pooled connections idle this long are not used again.
constexpr long kIdleConnectionSeconds = 90;
// TCP keep-alive: the first probe after this much silence, then one every interval, this many.
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 3;
// A response dropped unread is read to its end when this little of it is declared, for at most
// kDrainWait, so that its connection can serve the next request.
constexpr std::uint64_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainWait{250};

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

// The connection cache of one client: one multi handle that every request of the client joins, so
// a connection that a request leaves open serves the client's next request to that host (libcurl's
// own cache; a connection idle longer than kIdleConnectionSeconds is not used again and is closed
// when libcurl next prunes its cache or the client goes). Transfers in flight at once each have a
// connection of their own: nothing is multiplexed, so parallel chunks stay parallel connections.
// The share object adds libcurl's TLS session cache, so a new connection to a host resumes the
// session of an earlier one.
//
// libcurl's handles are used by one thread at a time. `mutex` guards them and the state of every
// request of the pool (their callbacks run inside curl_multi_perform, under it). A thread that
// waits in curl_multi_poll lets the mutex go but keeps `polling` set, so no other thread touches the
// multi until it is back; one that must change it meanwhile wakes it with curl_multi_wakeup (the one
// call libcurl allows from another thread), and one that only waits for its own request's progress
// waits for `progressed`, since the poller's round serves every request of the pool.
class CurlPool final : public ConnectionPool {
 public:
  CurlPool() : multi(curl_multi_init()), share(curl_share_init()) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlPool::lock_shared);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlPool::unlock_shared);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlPool() override {
    // Every request has left (each holds the pool): this closes the cached connections.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  bool usable() const { return multi != nullptr && share != nullptr; }

  // With `lock` held: waits until no other thread polls; the multi is then this thread's until it
  // lets the mutex go.
  void take_multi(std::unique_lock<std::mutex>& lock) {
    while (polling) {
      curl_multi_wakeup(multi);
      progressed.wait(lock);
    }
  }

  // With `lock` held: lets libcurl work, or waits for the thread that lets it work now, until
  // `ready` holds or `deadline` has passed. Each round ends with the finished requests told.
  template <class Ready>
  void drive_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                   const Ready& ready);

  std::mutex mutex;
  std::condition_variable progressed;
  bool polling = false;
  CURLM* multi;
  CURLSH* share;

 private:
  static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlPool*>(self)->share_locks[static_cast<std::size_t>(data) % kShareLocks].lock();
  }
  static void unlock_shared(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlPool*>(self)->share_locks[static_cast<std::size_t>(data) % kShareLocks].unlock();
  }
  void perform_round();

  static constexpr std::size_t kShareLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kShareLocks> share_locks;
};

// One request of a pool's client, driven by the caller's waits. Its fields below `pool` are
// guarded by the pool's mutex: libcurl's callbacks fill them on whichever thread drives the pool.
class CurlTransfer final : public Transfer {
 public:
  std::shared_ptr<const ClientOptions> options;
  std::shared_ptr<CurlPool> pool;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string url_;
  std::size_t redirects = 0;
  std::vector<std::string> requested;  // every URL of this redirect chain, the first included

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The current response block.
  int status_ = 0;
  std::multimap<std::string, std::string> headers;
  bool headers_done = false;
  bool discard_body = false;  // a redirect's body, or one dropped unread
  std::optional<std::uint64_t> length_;  // the final response's exact body length

  std::string pending;
  std::string spare;  // a returned buffer that pending takes over once it is handed out
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  long connect_code = 0;          // the proxy's answer to the tunnel, once done
  curl_off_t connect_time = 0;    // once done
  // The connection (a new one with its tunnel and TLS, or one from the cache) is up and the
  // request goes out on it: a time-out from here on is the server's, not the way to it.
  bool request_started = false;
  std::optional<HttpError> early_error;  // refused before libcurl ran

  ~CurlTransfer() override {
    std::unique_lock lock(pool->mutex);
    leave(lock);
  }

  // With `lock` held: takes the request out of the pool. A response whose few last bytes are still
  // on their way is read to its end first, for a short while, so its connection goes back to the
  // cache instead of being closed (a probe's byte, an error page).
  void leave(std::unique_lock<std::mutex>& lock) {
    if (easy == nullptr) return;
    if (!done && headers_done && length_ && *length_ <= kDrainBytes) {
      discard_body = true;
      pending.clear();
      if (paused) {
        pool->take_multi(lock);
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      pool->drive_until(lock, std::chrono::steady_clock::now() + kDrainWait, [this] { return done; });
    }
    pool->take_multi(lock);
    curl_multi_remove_handle(pool->multi, easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(header_list);
    header_list = nullptr;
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
      if (self.status_ >= 200 && !self.headers_done) {
        self.headers_done = true;
        self.discard_body = is_redirect(self.status_) && self.headers.contains("location");
        curl_off_t declared = -1;
        if (curl_easy_getinfo(self.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0)
          self.length_ = static_cast<std::uint64_t>(declared);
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

  // libcurl 7.88 sets a connection's keep-alive idle time and interval but has no option for the
  // number of probes: it is set on each new socket here.
  static int on_socket(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
      const int probes = kKeepAliveProbes;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
  }

  static int on_request_start(void* self_ptr, char*, char*, int, int) {
    static_cast<CurlTransfer*>(self_ptr)->request_started = true;
    return CURL_PREREQFUNC_OK;
  }

  // From the pool's round: the request has ended.
  void finished(CURLcode code) {
    done = true;
    result = code;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  }

  HttpError request_error(std::string inner, bool connect) const {
    return HttpError{{fmt::format("error sending request for url ({})", url_), std::move(inner)}, url_, connect};
  }

  // Starts (or restarts, for a redirect) the request of `url_`, with `lock` held and this
  // request out of the pool. The proxy rule is asked without the lock.
  bool start(std::unique_lock<std::mutex>& lock) {
    status_ = 0;
    headers.clear();
    headers_done = false;
    discard_body = false;
    length_.reset();
    pending.clear();
    paused = false;
    done = false;
    result = CURLE_OK;
    connect_code = 0;
    connect_time = 0;
    request_started = false;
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
    lock.unlock();
    const ProxyDecision proxy = options->proxy_for ? options->proxy_for(url_) : ProxyDecision{};
    lock.lock();
    easy = curl_easy_init();
    if (easy == nullptr) {
      early_error = request_error("out of memory", false);
      return false;
    }
    header_list = curl_slist_append(header_list, "Accept: */*");
    for (const auto& [name, value] : extra_headers)
      header_list = curl_slist_append(header_list, fmt::format("{}: {}", name, value).c_str());

    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_SHARE, pool->share);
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
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CurlTransfer::on_socket);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlTransfer::on_request_start);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    if (options->connect_timeout)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options->connect_timeout->count()));
    if (options->read_timeout) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options->read_timeout->count()));
    }
    if (options->receive_buffer)
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(*options->receive_buffer));
    if (options->trust_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options->trust_file->c_str());
    pool->take_multi(lock);
    curl_multi_add_handle(pool->multi, easy);
    return true;
  }

  HttpError failure() const {
    if (connect_code == 407) return request_error("proxy authorization required", true);
    std::string inner = error_buffer[0] != '\0' ? std::string(trim(error_buffer)) : curl_easy_strerror(result);
    // Only a way to the server that could not be made is a connect error: a proxy that refused
    // the tunnel, a host or proxy that refused or could not be found or reached, a failed TLS
    // handshake. A time-out is one only while no TCP connection stood at all; once the request
    // went out (on a new connection or a cached one, whose connect time libcurl reports as 0) it
    // is the server's silence, whichever proxy carries the tunnel.
    const bool tunnel_failed = connect_code != 0 && (connect_code < 200 || connect_code > 299);
    const bool unreachable = result == CURLE_OPERATION_TIMEDOUT && !request_started && connect_time == 0;
    const bool connect = tunnel_failed || result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                         result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_SSL_CONNECT_ERROR || unreachable;
    if (headers_done) return HttpError{{"error decoding response body", inner}, url_, false};
    return request_error(std::move(inner), connect);
  }

  // Follows the redirect of a finished header block, with `lock` held: false with early_error set
  // when refused. The redirect rule is asked without the lock, once this request left the pool.
  bool follow(std::unique_lock<std::mutex>& lock) {
    const auto location = headers.find("location")->second;
    leave(lock);
    lock.unlock();
    auto next = curl_resolve_reference(url_, location);
    std::optional<std::string> refused;
    if (next && options->redirect_rule) refused = options->redirect_rule(*next, requested);
    lock.lock();
    if (!next) {
      early_error = request_error("invalid redirect location: " + next.error(), false);
      return false;
    }
    if (refused) {
      early_error = request_error(std::move(*refused), false);
      return false;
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
    return start(lock);
  }

  std::chrono::steady_clock::time_point deadline_of(std::chrono::milliseconds slice) const {
    return std::chrono::steady_clock::now() + std::max(slice, std::chrono::milliseconds(0));
  }

  std::optional<std::expected<void, HttpError>> wait_headers(std::chrono::milliseconds slice) override {
    std::unique_lock lock(pool->mutex);
    const auto ready = [this] { return early_error || headers_done || done; };
    if (!ready()) pool->drive_until(lock, deadline_of(slice), ready);
    if (early_error) return std::unexpected(*early_error);
    if (headers_done) {
      if (!discard_body) return std::expected<void, HttpError>{};
      if (!follow(lock)) return std::unexpected(*early_error);
      return std::nullopt;
    }
    if (done) return std::unexpected(failure());
    return std::nullopt;
  }

  int status() const override {
    std::lock_guard lock(pool->mutex);
    return status_;
  }
  const std::string& url() const override { return url_; }

  std::optional<std::string> header(std::string_view lower_name) const override {
    std::lock_guard lock(pool->mutex);
    auto found = headers.find(std::string(lower_name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::uint64_t> content_length() const override {
    std::lock_guard lock(pool->mutex);
    return length_;
  }

  BodyItem poll_body_chunk(std::chrono::milliseconds slice) override {
    std::unique_lock lock(pool->mutex);
    const auto ready = [this] { return !pending.empty() || done || easy == nullptr; };
    if (!ready()) pool->drive_until(lock, deadline_of(slice), ready);
    if (!pending.empty()) {
      BodyItem item{BodyItem::Kind::Data, std::move(pending), {}};
      pending = std::move(spare);
      pending.clear();
      spare = std::string();
      if (paused) {
        pool->take_multi(lock);
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      return item;
    }
    if (done) {
      if (result == CURLE_OK) return BodyItem{BodyItem::Kind::End, {}, {}};
      return BodyItem{BodyItem::Kind::Failed, {}, failure()};
    }
    if (easy == nullptr)
      return BodyItem{BodyItem::Kind::Failed, {}, early_error.value_or(request_error("no request", false))};
    return BodyItem{};
  }

  void recycle(std::string buffer) override {
    std::lock_guard lock(pool->mutex);
    if (buffer.capacity() > spare.capacity()) spare = std::move(buffer);
  }
};

void CurlPool::perform_round() {
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner != nullptr) static_cast<CurlTransfer*>(owner)->finished(message->data.result);
  }
}

template <class Ready>
void CurlPool::drive_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                           const Ready& ready) {
  for (bool first = true; !ready(); first = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!first && now >= deadline) return;
    if (polling) {
      // Another thread lets libcurl work for every request of the pool, this one's included.
      if (now >= deadline) return;
      progressed.wait_until(lock, deadline);
      continue;
    }
    perform_round();
    progressed.notify_all();
    if (ready()) return;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (wait.count() <= 0) return;
    polling = true;
    lock.unlock();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait.count(), INT32_MAX)), nullptr);
    lock.lock();
    polling = false;
    perform_round();
    progressed.notify_all();
  }
}

std::shared_ptr<ConnectionPool> make_pool() {
  auto pool = std::make_shared<CurlPool>();
  if (!pool->usable()) return nullptr;
  return pool;
}

std::unique_ptr<Transfer> start_get(std::shared_ptr<const ClientOptions> options, std::shared_ptr<ConnectionPool> pool,
                                    std::string_view url, std::vector<std::pair<std::string, std::string>> headers) {
  auto transfer = std::make_unique<CurlTransfer>();
  transfer->options = std::move(options);
  transfer->pool = std::static_pointer_cast<CurlPool>(std::move(pool));
  transfer->extra_headers = std::move(headers);
  transfer->url_ = std::string(url);
  transfer->requested.push_back(transfer->url_);
  std::unique_lock lock(transfer->pool->mutex);
  transfer->start(lock);
  return transfer;
}

}  // namespace
}  // namespace palisor::http_client

extern "C" __attribute__((visibility("default"))) const palisor::http_client::CurlModuleEntry palisor_http_client_entry;
const palisor::http_client::CurlModuleEntry palisor_http_client_entry{
    palisor::http_client::kCurlModuleBuild,      &palisor::http_client::global_init,
    &palisor::http_client::make_pool,            &palisor::http_client::start_get,
    &palisor::http_client::curl_parse_url,       &palisor::http_client::curl_resolve_reference};
