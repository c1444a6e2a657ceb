#include "bundle_transfer/landed_reads.hpp"

#include "bundle_transfer/bundle_records.hpp"
#include "bundle_transfer/receiver.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/vault_lane.hpp"
#include "companion_crypto/digest_text.hpp"
#include "companion_crypto/secret_bytes.hpp"
#include "core/app_handle.hpp"
#include "core/app_identity.hpp"
#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace palisor::bundle_transfer {

std::vector<std::string> record_fields(std::type_identity<LandedBundleView>) {
  return {"manifest", "manifestSha256", "journal"};
}

namespace {

using command::Completion;

constexpr std::string_view kNoDataDir = "no app-data dir";

// The manifest's bytes as stored and as read, after the envelope bound them to the token.
struct CheckedManifest {
  std::string bytes;
  BundleManifest manifest;
};

std::string unreadable(std::string_view reason) { return fmt::format("can't be read on this computer ({})", reason); }

// Opens the roots for reading only: nothing is created, a missing root stays closed.
std::expected<companion::BundleRoots, std::string> reading_roots(const std::filesystem::path& data_dir, fs::FsOps& files) {
  auto roots = companion::open_bundle_roots(data_dir, files, false);
  if (!roots) return std::unexpected(unreadable(roots.error()));
  return roots;
}

// The manifest and envelope opened, the envelope checked under the checkout key, the manifest read.
std::expected<CheckedManifest, std::string> open_checked_manifest(companion::BundleRoots& roots, std::string_view token,
                                                                  const companion_crypto::Key32& checkout_key,
                                                                  fs::FsOps& files) {
  auto manifest = open_landed_member(roots, token, MemberName::manifest(), files);
  if (!manifest) return std::unexpected("read manifest.json: " + manifest.error());
  auto envelope = open_sealed_inbox_file(roots, token, MemberName::envelope(), files);
  if (envelope && !*envelope) return std::unexpected(BundleEnvelopeError{BundleEnvelopeError::Kind::Missing, {}}.display());
  if (!envelope) return std::unexpected("read envelope.json: " + unreadable(envelope.error()));
  auto checked = check_bundle_envelope(checkout_key.view(), token, *manifest, **envelope);
  if (!checked) return std::unexpected(checked.error().display());
  auto parsed = parse_bundle_manifest(*manifest);
  if (!parsed) return std::unexpected("parse manifest.json: " + parsed.error());
  return CheckedManifest{std::move(*manifest), std::move(*parsed)};
}

const BundleMember* listed_member(const BundleManifest& manifest, std::string_view id) {
  for (const BundleMember& member : manifest.members) {
    if (member.id == id) return &member;
  }
  return nullptr;
}

// The first ill-formed sequence of a text that is not valid UTF-8.
std::string utf8_fault(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const utf8::Sequence sequence = utf8::first_sequence(text.substr(at));
    if (!sequence.well_formed) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", sequence.length, at);
    at += sequence.length;
  }
  return "invalid utf-8";
}

OrderedJson manifest_json(const BundleManifest& manifest) {
  OrderedJson members = OrderedJson::array();
  for (const BundleMember& member : manifest.members) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = member.id;
    entry["kind"] = member.kind;
    entry["size"] = member.size;
    entry["sha256"] = member.sha256;
    members.push_back(std::move(entry));
  }
  OrderedJson object = OrderedJson::object();
  object["v"] = manifest.v;
  object["token"] = manifest.token;
  object["members"] = std::move(members);
  return object;
}

// The steps before the wait: the data folder, the token, then the member id (clips only).
struct ReadRequest {
  std::filesystem::path data_dir;
  std::string token;
  MemberName member;
};
std::expected<ReadRequest, std::string> read_request(std::string token, const std::optional<std::string>& member_id) {
  auto data_dir = app_identity::app_data_dir();
  if (!data_dir) return std::unexpected(std::string(kNoDataDir));
  if (auto safe = companion::validate_safe_token(token); !safe) return std::unexpected(std::move(safe.error()));
  ReadRequest request{std::move(*data_dir), std::move(token), MemberName::manifest()};
  if (member_id) {
    auto parsed = parse_member_name(*member_id);
    if (!parsed) return std::unexpected(parsed.error().display());
    request.member = *parsed;
  }
  return request;
}

// Loads the pairing record (the bridge's store when one is set, else the credential store's
// entry) and hands `then` the token's checkout key or the failure text, on the lane's thread.
void with_checkout_key(AppHandle& app, std::string token,
                       std::function<void(std::expected<companion_crypto::Key32, std::string>)> then) {
  std::shared_ptr<companion::PairingRecordStore> store;
  if (auto bridge = app.try_state<BleBridgeState>()) store = companion::pairing_record_store(*bridge);
  else store = std::make_shared<companion::OsPairingStore>(companion::process_pairing_entry());
  (void)companion::load_pairing_record(
      companion::credential_vault_lane(), app.runtime(), std::move(store),
      [token = std::move(token), then = std::move(then)](std::expected<std::optional<companion::PairingRecord>, std::string> loaded) {
        if (!loaded) return then(std::unexpected(std::move(loaded.error())));
        then(checkout_key_of(*loaded, token));
      });
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// From this size on a clip is hashed and encoded on two threads of its own, each following the
// decryption piece by piece.
constexpr std::size_t kFollowedClipBytes = std::size_t{1} << 20;

// Works through a plaintext on its own thread while it is being decrypted: told how far the
// plaintext is ready, it hands each newly ready range to `consume`, in order. Hashing and encoding
// a large clip so run beside its reading and decryption, and the read costs the longest of them
// rather than their sum. Ending without finish() stops the thread where it is.
class PlaintextFollower {
 public:
  PlaintextFollower(const std::string& plain, std::function<void(std::string_view)> consume)
      : plain_(plain), consume_(std::move(consume)), thread_([this] { follow(); }) {}
  ~PlaintextFollower() {
    if (!thread_.joinable()) return;
    ready_.store(kAbandoned, std::memory_order_release);
    ready_.notify_one();
  }  // the thread is joined after this
  PlaintextFollower(const PlaintextFollower&) = delete;
  PlaintextFollower& operator=(const PlaintextFollower&) = delete;

  // The plaintext's first `length` bytes are final; called with growing lengths up to its size.
  void ready_up_to(std::size_t length) {
    ready_.store(length, std::memory_order_release);
    ready_.notify_one();
  }
  // Once the whole plaintext is ready: waits for the last range (an exception of the thread is
  // rethrown here).
  void finish() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr std::size_t kAbandoned = static_cast<std::size_t>(-1);

  void follow() {
    try {
      std::size_t done = 0;
      while (done < plain_.size()) {
        const std::size_t ready = ready_.load(std::memory_order_acquire);
        if (ready == kAbandoned) return;
        if (ready == done) {
          ready_.wait(done, std::memory_order_acquire);
          continue;
        }
        consume_(std::string_view(plain_).substr(done, ready - done));
        done = ready;
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  const std::string& plain_;  // sized before the follower starts, never resized while it runs
  std::function<void(std::string_view)> consume_;
  std::atomic<std::size_t> ready_{0};
  std::exception_ptr failure_;
  std::jthread thread_;  // last, so that it starts after the members it reads
};

// The clip's Base64 text once its sealed file opens and its plaintext's digest text is `digest`.
// The file is read and decrypted a piece at a time; a large clip's pieces are hashed and encoded
// by two followers meanwhile. Nothing is handed out before the tag and the digest are both known
// to be right; text made of a plaintext that fails its tag is wiped with it. The failure is the
// command's text.
std::expected<std::string, std::string> encoded_landed_clip(companion::BundleRoots& roots, std::string_view token,
                                                            const MemberName& member, std::string_view digest,
                                                            fs::FsOps& files) {
  const std::string name = member_file_name(member);
  const auto read_failure = [&name](std::string_view error) {
    return std::unexpected(fmt::format("read {}: {}", name, error));
  };
  if (!roots.inbox.is_open()) return read_failure("missing");
  auto file = open_sealed_inbox_member_file(roots, token, member, files);
  if (!file) return read_failure(unreadable(file.error()));
  if (!*file) return read_failure("missing");
  auto key = derive_inbox_key();
  if (!key) return read_failure(unreadable(key.error()));

  std::string plain;
  std::string text;
  Sha256 sha;
  std::optional<PlaintextFollower> hasher;
  std::optional<PlaintextFollower> encoder;
  const auto sized = [&](std::size_t length) {
    text.reserve((length + 2) / 3 * 4);
    if (length < kFollowedClipBytes) return;
    hasher.emplace(plain, [&sha](std::string_view piece) { sha.update(piece); });
    encoder.emplace(plain, [&text](std::string_view piece) { base64::encode_append(text, bytes_of(piece)); });
  };
  const auto decrypted = [&](std::size_t length) {
    if (!hasher) return;
    hasher->ready_up_to(length);
    encoder->ready_up_to(length);
  };
  auto opened = read_inbox_member_in_pieces(key->view(), token, member, **file, files, plain, sized, decrypted);
  if (!opened) {
    hasher.reset();  // the followers stop before what they read is wiped
    encoder.reset();
    companion_crypto::cleanse_bytes(plain.data(), plain.size());
    companion_crypto::cleanse_bytes(text.data(), text.size());
    return read_failure(unreadable(opened.error()));
  }
  if (hasher) {
    hasher->finish();
    encoder->finish();
  } else {
    sha.update(plain);
    base64::encode_append(text, bytes_of(plain));
  }
  if (sha.finish() != digest) return std::unexpected(fmt::format("member {} sha mismatch against manifest", name));
  return text;
}

}  // namespace

std::expected<std::string, std::string> open_landed_member(companion::BundleRoots& roots, std::string_view token,
                                                           const MemberName& member, fs::FsOps& files) {
  if (!roots.inbox.is_open()) return std::unexpected(std::string("missing"));
  auto opened = open_sealed_inbox_file(roots, token, member, files);
  if (!opened) return std::unexpected(unreadable(opened.error()));
  if (!*opened) return std::unexpected(std::string("missing"));
  return std::move(**opened);
}

std::expected<OrderedJson, std::string> read_landed_bundle(const std::filesystem::path& data_dir, std::string_view token,
                                                           const companion_crypto::Key32& checkout_key, fs::FsOps& files) {
  auto roots = reading_roots(data_dir, files);
  if (!roots) return std::unexpected("read manifest.json: " + roots.error());
  auto checked = open_checked_manifest(*roots, token, checkout_key, files);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const BundleManifest& manifest = checked->manifest;
  if (manifest.token != token) {
    return std::unexpected(fmt::format("manifest token {} does not match inbox directory token {}", manifest.token, token));
  }
  const BundleMember* listed = listed_member(manifest, "journal.jsonl");
  if (!listed) return std::unexpected(std::string("manifest missing journal.jsonl member"));
  auto journal = open_landed_member(*roots, token, MemberName{MemberName::Kind::Journal, 0}, files);
  if (!journal) return std::unexpected("read journal.jsonl: " + journal.error());
  if (companion_crypto::sha256_digest_text(*journal) != listed->sha256) {
    return std::unexpected(std::string("journal.jsonl sha mismatch against manifest"));
  }
  if (!utf8::is_valid(*journal)) return std::unexpected("journal.jsonl is not valid utf-8: " + utf8_fault(*journal));
  OrderedJson view = OrderedJson::object();
  view["manifest"] = manifest_json(manifest);
  view["manifestSha256"] = companion_crypto::sha256_digest_text(checked->bytes);
  view["journal"] = std::move(*journal);
  return view;
}

std::expected<std::string, std::string> read_landed_clip(const std::filesystem::path& data_dir, std::string_view token,
                                                         const MemberName& member,
                                                         const companion_crypto::Key32& checkout_key, fs::FsOps& files) {
  auto roots = reading_roots(data_dir, files);
  if (!roots) return std::unexpected("read manifest.json: " + roots.error());
  auto checked = open_checked_manifest(*roots, token, checkout_key, files);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string name = member_file_name(member);
  const BundleMember* listed = listed_member(checked->manifest, name);
  if (!listed) return std::unexpected(fmt::format("member {} not in manifest", name));
  return encoded_landed_clip(*roots, token, member, listed->sha256, files);
}

std::vector<command::CommandSpec> landed_read_commands() {
  using command::App;
  using command::Text;
  std::vector<command::CommandSpec> list;
  list.push_back(command::make_deferred_command(
      "companion_read_landed_bundle",
      [](Completion<command::One<LandedBundleView>> done, std::string token, AppHandle& app) {
        auto request = read_request(std::move(token), std::nullopt);
        if (!request) return (void)done.answer(std::unexpected(std::move(request.error())));
        std::string key_token = request->token;
        with_checkout_key(app, std::move(key_token),
                          [done, request = std::move(*request)](std::expected<companion_crypto::Key32, std::string> key) {
                            if (!key) return (void)done.answer(std::unexpected(std::move(key.error())));
                            auto view = read_landed_bundle(request.data_dir, request.token, *key);
                            if (!view) return (void)done.answer(std::unexpected(std::move(view.error())));
                            done.answer(command::One<LandedBundleView>(std::move(*view)));
                          });
      },
      Text{"token"}, App{}));
  list.push_back(command::make_deferred_command(
      "companion_read_landed_clip",
      [](Completion<std::string> done, std::string token, std::string member_id, AppHandle& app) {
        auto request = read_request(std::move(token), member_id);
        if (!request) return (void)done.answer(std::unexpected(std::move(request.error())));
        std::string key_token = request->token;
        with_checkout_key(app, std::move(key_token),
                          [done, request = std::move(*request)](std::expected<companion_crypto::Key32, std::string> key) {
                            if (!key) return (void)done.answer(std::unexpected(std::move(key.error())));
                            done.answer(read_landed_clip(request.data_dir, request.token, request.member, *key));
                          });
      },
      Text{"token"}, Text{"memberId"}, App{}));
  return list;
}

}  // namespace palisor::bundle_transfer
