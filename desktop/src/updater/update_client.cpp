/*
 * Asks the update endpoint for a manifest and later downloads the package it names. A check
 * compares the manifest's version with the running one and leaves an UpdateRecord in the pending
 * state, along with the headers and proxy decision it used; a download starts from that record and
 * ends by storing the verified bytes beside it. Both go through the same fetch loop, which bounds
 * size and time and asks about cancellation. The pending lock is taken only to copy the record out
 * or to store a result, so a download has to confirm at its end that its record is still current.
 */
#include "updater/update_client.hpp"

#include "core/logging.hpp"
#include "core/semver.hpp"
#include "http_client/proxy_discovery.hpp"
#include "http_client/proxy_failure.hpp"
#include "updater/minisign.hpp"
#include "updater/update_manifest.hpp"

#include <fmt/format.h>

#include <variant>

namespace palisor::updater {
namespace {

constexpr std::string_view kCheckTarget = "palisor_lib::updater_check";
// The longest single wait on a transfer. Between waits fetch asks about cancellation and stalls,
// so either is noticed after about a quarter of a second even when no data arrives.
constexpr std::chrono::milliseconds kSlice{250};

// A request that failed in the client (classified for proxy faults) or on our own rules.
using FetchFailure = std::variant<http_client::HttpError, std::string>;

struct Request {
  http_client::HttpClient client;
  // Carried to failure_text, which needs it to tell a proxy's fault from the server's.
  bool proxy_used = false;
};

// The client of an update request: the proxy decided once for the endpoint, the origin rule,
// the read time-out; https endpoints refuse http.
std::expected<Request, std::string> update_client(const UpdaterSettings& settings, const std::string& endpoint,
                                                  const http_client::ProxyDecision& proxy) {
  http_client::ClientOptions options = http_client::base_client_builder();
  // The URL argument is ignored, so a redirected request keeps the proxy chosen for the endpoint
  // instead of starting a new discovery.
  options.proxy_for = [proxy](std::string_view) { return proxy; };
  options.https_only = endpoint.starts_with("https:");
  // Large reads: a package of hundreds of megabytes arrives in fewer, bigger pieces.
  options.receive_buffer = 512 * 1024;
  restrict_update_redirects(options, endpoint, settings.read_timeout);
  auto client = http_client::build_client(std::move(options));
  if (!client) return std::unexpected(client.error());
  return Request{std::move(*client), proxy.has_value()};
}

// Falls back to the environment's proxies when the settings bring no resolver. A failed discovery
// is only logged and yields no proxy, so it cannot fail a check by itself.
http_client::ProxyDecision endpoint_proxy(const UpdaterSettings& settings, const std::string& endpoint) {
  proxy::EnvironmentProxyResolver environment;
  proxy::ProxyResolver& resolver = settings.proxies ? *settings.proxies : environment;
  auto decision = http_client::resolve_system_proxy(resolver, endpoint);
  if (decision) return *decision;
  logging::warn(kCheckTarget, "[updater_check] proxy discovery failed, going direct: {}", decision.error());
  return std::nullopt;
}

// The whole body of a GET with a 2xx status, at most `limit` bytes (`exact` also refuses fewer);
// a longer body fails with `too_long` as soon as it shows.
// The wait ends with the cancel text once the settings' question says so, and with the stall
// text once the request, headers and body together, falls under the floor.
std::expected<std::string, FetchFailure> fetch(const UpdaterSettings& settings, const http_client::HttpClient& client,
                                               const std::string& url,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               std::uint64_t limit, bool exact, const std::string& too_long) {
  using Clock = std::chrono::steady_clock;
  http_client::StallWatch watch(settings.stall, Clock::now());
  // Why the request must end now, if it must.
  const auto interrupted = [&]() -> std::optional<FetchFailure> {
    // Cancellation is asked first, so it wins over a stall when both hold.
    if (settings.cancelled && settings.cancelled()) return FetchFailure(std::string(kUpdateCancelled));
    if (watch.stalled(Clock::now())) return FetchFailure(update_stall_text(settings.stall));
    return std::nullopt;
  };
  // A cancel that is already set ends here, before any request is made.
  if (auto stop = interrupted()) return std::unexpected(std::move(*stop));
  const auto transfer = client.get(url, headers);
  for (;;) {
    // An empty result means the slice ran out without headers; a filled one holds either success
    // or the transfer's error.
    auto got = transfer->wait_headers(kSlice);
    if (!got) {
      if (auto stop = interrupted()) return std::unexpected(std::move(*stop));
      continue;
    }
    if (!*got) return std::unexpected(FetchFailure(std::move(got->error())));
    break;
  }
  const int status = transfer->status();
  if (status < 200 || status > 299)
    return std::unexpected(FetchFailure(fmt::format("update server answered HTTP {}", http_client::status_text(status))));
  const auto short_of = [&](std::uint64_t got) {
    return FetchFailure(fmt::format("update package is {} bytes, not the {} bytes of its manifest", got, limit));
  };
  const auto declared = transfer->content_length();
  // A declared length is judged before any of the body is read. With an exact limit of 1000, a
  // declared 1001 fails as too long and 999 as short.
  if (declared && *declared > limit) return std::unexpected(FetchFailure(too_long));
  if (declared && exact && *declared != limit) return std::unexpected(short_of(*declared));
  std::string body;
  // Without a declared length an exact fetch reserves its limit, while a manifest fetch reserves
  // nothing and grows as data comes in.
  body.reserve(static_cast<std::size_t>(declared ? *declared : (exact ? limit : 0)));
  for (;;) {
    auto item = transfer->poll_body_chunk(kSlice);
    using Kind = http_client::Transfer::BodyItem::Kind;
    // Counted before the stall question below, so a chunk that has just arrived still helps the
    // request stay above the floor.
    if (item.kind == Kind::Data) watch.received(item.data.size(), Clock::now());
    if (item.kind == Kind::Pending || item.kind == Kind::Data) {
      // End and Failed skip this question, so a transfer that has finished reports its own outcome
      // and not a late cancel.
      if (auto stop = interrupted()) return std::unexpected(std::move(*stop));
    }
    if (item.kind == Kind::Pending) continue;
    if (item.kind == Kind::Failed) return std::unexpected(FetchFailure(std::move(item.error)));
    if (item.kind == Kind::End) break;
    // The body never exceeds the limit here, so the subtraction cannot wrap. With a limit of 1000
    // and 900 bytes held, a chunk of 101 is refused before it is appended.
    if (item.data.size() > limit - body.size()) return std::unexpected(FetchFailure(too_long));
    body += item.data;
    // The bytes are already copied into the body, so the chunk's buffer can go back to the
    // transfer.
    transfer->recycle(std::move(item.data));
  }
  // Catches a body that ended early without having declared its length.
  if (exact && body.size() != limit) return std::unexpected(short_of(body.size()));
  return body;
}

// The answer text of a failed request: a proxy's refusal or sign-in in the user's words, else
// the request's own text.
std::string failure_text(const FetchFailure& failure, bool proxy_used) {
  if (const auto* text = std::get_if<std::string>(&failure)) return *text;
  const auto& error = std::get<http_client::HttpError>(failure);
  if (auto proxy = http_client::classify_proxy_failure(error, error.connect_error, proxy_used))
    return http_client::proxy_error_text(*proxy);
  return error.text();
}

// The check stores these headers in its record, and the download sends the stored ones again.
std::vector<std::pair<std::string, std::string>> check_headers(const UpdaterSettings& settings) {
  return {{"X-App-Version", settings.running_version}};
}

}  // namespace

// Fills only what the context provides; the remaining fields keep the defaults of UpdaterSettings.
UpdaterSettings updater_settings(const config::AppContext& context) {
  UpdaterSettings settings;
  settings.endpoint = read_update_endpoint(context);
  settings.pubkey = read_update_pubkey(context);
  settings.running_version = context.package.version.to_string();
  return settings;
}

// Absent values are written as null and not left out, so the object has the same three keys for
// every answer.
Json check_answer_json(const CheckAnswer& answer) {
  Json out = Json::object();
  out["available"] = answer.available;
  out["body"] = answer.body ? Json(*answer.body) : Json(nullptr);
  out["version"] = answer.version ? Json(*answer.version) : Json(nullptr);
  return out;
}

// These names must match the keys written by check_answer_json.
std::vector<std::string> record_fields(std::type_identity<CheckAnswer>) { return {"available", "body", "version"}; }

std::string update_stall_text(const http_client::StallFloor& floor) {
  return fmt::format("update server stopped sending data ({})", http_client::stall_reading(floor));
}

// For version 1.4.0 on linux-x86_64 this gives "palisor-update 1.4.0 linux-x86_64". The download
// compares the whole text, so a validly signed package of another version or platform is still
// refused.
std::string expected_trusted_comment(std::string_view version, std::string_view platform) {
  return fmt::format("palisor-update {} {}", version, platform);
}

// Faults in the settings are reported before any request. The key is parsed although a check
// verifies nothing with it, so no update is offered that a download would refuse for its key.
// Every failure returns before the store, leaving the earlier pending state as it was.
std::expected<CheckAnswer, std::string> check_for_update(const UpdaterSettings& settings, PendingUpdate& pending) {
  if (!settings.endpoint) return std::unexpected(std::string(kNoEndpoint));
  if (!parse_public_key_setting(settings.pubkey)) return std::unexpected(std::string(kBadPubkey));
  const auto running = Semver::parse(settings.running_version);
  if (!running) return std::unexpected("the running version is not a semantic version: " + running.error());
  const std::string& endpoint = *settings.endpoint;
  const auto proxy = endpoint_proxy(settings, endpoint);
  auto request = update_client(settings, endpoint, proxy);
  if (!request) return std::unexpected(request.error());
  const auto headers = check_headers(settings);
  auto body = fetch(settings, request->client, endpoint, headers, kMaxManifestBytes, false,
                    fmt::format("update manifest is invalid: larger than {} bytes", kMaxManifestBytes));
  if (!body) return std::unexpected(failure_text(body.error(), request->proxy_used));
  auto manifest = parse_update_manifest(*body);
  if (!manifest) return std::unexpected("update manifest is invalid: " + manifest.error());

  std::optional<UpdateRecord> found;
  // An equal or older version leaves the result empty; storing that clears an earlier found update
  // and its downloaded package. A missing platform is therefore a fault only when the manifest is
  // newer.
  if (manifest->parsed_version > *running) {
    const auto package = manifest->platforms.find(settings.platform);
    if (package == manifest->platforms.end())
      return std::unexpected(fmt::format("update manifest is invalid: no package for {}", settings.platform));
    if (!http_client::parse_url(package->second.url))
      return std::unexpected(fmt::format("update manifest is invalid: platforms.{}.url is not a URL", settings.platform));
    found = UpdateRecord{manifest->version, manifest->notes,   settings.platform, package->second.url,
                         package->second.size, package->second.signature, endpoint, headers, proxy};
  }
  CheckAnswer answer;
  // The answer copies its fields here because the record is moved into the pending state below.
  if (found) answer = CheckAnswer{true, found->version, found->notes};
  auto locked = pending.data.lock();
  if (!locked) return std::unexpected(std::string(kPendingUpdatePoisoned));
  store_checked_update(**locked, std::move(found));
  return answer;
}

std::expected<void, std::string> download_update(const UpdaterSettings& settings, PendingUpdate& pending,
                                                 std::string_view version) {
  std::optional<UpdateRecord> record;
  std::uint64_t generation = 0;
  {
    // The block ends the lock before the request, so a check can run and replace the record during
    // a long download.
    auto locked = pending.data.lock();
    if (!locked) return std::unexpected(std::string(kPendingUpdatePoisoned));
    if ((*locked)->found && (*locked)->found->version == version) {
      record = (*locked)->found;
      generation = (*locked)->check_generation;
    }
  }
  if (!record) return std::unexpected(std::string(kNoLongerAvailable));
  if (!settings.endpoint) return std::unexpected(std::string(kDownloadNoEndpoint));
  if (!same_origin(record->url, *settings.endpoint))
    return std::unexpected(fmt::format("refusing update artifact from '{}' — not the updater endpoint's origin",
                                       host_for_message(record->url)));
  // Key and signature are parsed before the request, so a malformed one costs no download.
  const auto key = parse_public_key_setting(settings.pubkey);
  if (!key) return std::unexpected(std::string(kBadPubkey));
  const auto signature = parse_signature_file(record->signature);
  if (!signature) return std::unexpected("update package signature is invalid: " + signature.error());

  auto request = update_client(settings, *settings.endpoint, record->proxy);
  if (!request) return std::unexpected(request.error());
  auto bytes = fetch(settings, request->client, record->url, record->headers, record->size, true,
                     fmt::format("update package is larger than the {} bytes of its manifest", record->size));
  if (!bytes) return std::unexpected(failure_text(bytes.error(), request->proxy_used));
  if (auto verified = verify_signature(*key, *signature, *bytes); !verified)
    return std::unexpected("update package signature is invalid: " + verified.error());
  // Compared only after verify_signature, whose global signature covers the trusted comment;
  // before that the text would be unproven.
  const std::string comment = expected_trusted_comment(record->version, record->platform);
  if (signature->trusted_comment != comment)
    return std::unexpected(fmt::format("update package signature is invalid: the trusted comment is not '{}'", comment));

  auto locked = pending.data.lock();
  if (!locked) return std::unexpected(std::string(kPendingUpdatePoisoned));
  auto& data = **locked;
  // The version alone is not enough: if checks find 1.5.0, then 1.6.0, then 1.5.0 again, the
  // version matches but the generation has moved on by two, and the bytes are dropped. A repeated
  // check that finds the same version keeps the generation, so the download stands.
  if (!data.found || data.found->version != record->version || data.check_generation != generation)
    return std::unexpected(std::string(kNoLongerAvailable));
  // Stores the record copied at the start, since its size and signature are the ones these bytes
  // were checked against.
  data.downloaded = DownloadedUpdate{std::move(*record), std::move(*bytes)};
  return {};
}

}  // namespace palisor::updater
