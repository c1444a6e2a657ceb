// The landed-bundle read commands through the dispatcher, over a data folder of their own and the
// pairing record in an in-memory credential store: a bundle landed by the real landing read back
// (manifest written anew, digest of the stored bytes, journal) and its clips as Base64 of the
// phone's bytes; then one table of every failure of the read chain with its exact text, each made
// by a small change to a landed bundle.
#include "bundle_transfer/landed_reads.hpp"

#include "bundle_transfer/landing.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/digest_text.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"

#include "bundle_world.hpp"
#include "keyed_databases.hpp"
#include "memory_credential_store.hpp"
#include "sim_phone_bundles.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

namespace palisor::bundle_transfer {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Both tokens pass the token check; the table below shows seven characters and an upper-case
// letter being refused.
constexpr const char* kLandedToken = "tok-bundle-01";
constexpr const char* kOther = "tok-other-01";

// Seed 1 gives the bytes 7 to 38 and seed 2 the bytes 14 to 45, so the two pairing keys differ at
// each position.
std::array<std::uint8_t, 32> landed_pairing_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return key;
}

// The span only points into the text, which must outlive it. A temporary passed in a call lives
// until that call's full expression ends, which is enough for the sealing below.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The plaintext members of a bundle by file name, "manifest.json" and "envelope.json" included.
using Members = std::map<std::string, std::string>;

// The phone's envelope over `manifest`, binding `payload_token`, sealed under `token`'s checkout key.
std::string envelope_over(const std::string& manifest, const std::string& token, std::uint8_t key_seed = 1,
                          const std::string& payload_token = "") {
  nlohmann::ordered_json payload;
  payload["v"] = 2;
  payload["token"] = payload_token.empty() ? token : payload_token;
  payload["manifest_sha256"] = companion_crypto::sha256_digest_text(manifest);
  payload["sealed_at"] = 1700000000000ull;
  // The key follows `token`, while the payload may name another. That gives an envelope whose MAC
  // is right and whose token is wrong, which is needed to reach the token comparison.
  const auto key = testing::sim_checkout_key(landed_pairing_key(key_seed), token);
  const auto frame = companion_crypto::seal_session_frame(key, 2, 0, 0, bytes_of(payload.dump()));
  return std::string(frame.begin(), frame.end());
}

// The commands find their folder through XDG_DATA_HOME and their pairing through the bridge state,
// so the fixture points both at its own temporary folder and in-memory store. A test lands
// members, may damage the stored files or the world, and then goes through call() or clip().
class LandedReadsTest : public testing::BundleWorld {
 public:  // the failure table's changes reach into the world
  LandedReadsTest() {
    // A variable that was not set gets no entry, which lets the destructor tell unset from empty.
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      if (const char* old = std::getenv(name)) saved[name] = old;
    }
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    registry().manage(bridge);
    // The lambda keeps its own shared pointer, so the entry does not depend on the fixture's
    // lifetime.
    auto held = credentials;
    auto entry = std::make_shared<companion::PairingCredentialEntry>(
        [held]() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> { return held; });
    store = std::make_shared<companion::OsPairingStore>(entry);
    // pair() writes through this same store, so the commands see a new pairing at their next read.
    companion::set_pairing_record_store(*bridge, store);
    pair(1);
  }
  // The environment belongs to the whole process, so both variables are put back for the tests
  // that follow, also when a test has unset them.
  ~LandedReadsTest() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      if (saved.contains(name)) ::setenv(name, saved[name].c_str(), 1);
      else ::unsetenv(name);
    }
  }

  StateRegistry& registry() { return harness.registry(); }
  // The inbox() and staging() helpers of the base class lie directly under the temporary folder;
  // the commands work one level lower, so this class has its own paths.
  stdfs::path data() const { return dir.path() / "com.palisor.app"; }
  stdfs::path landed(const std::string& token = kLandedToken) const { return data() / "BundleInbox" / token; }

  void pair(std::uint8_t seed) {
    companion::PairingRecord record;
    const auto key = landed_pairing_key(seed);
    record.k_pair_b64 = base64::encode(std::span<const std::uint8_t>(key));
    record.pairing_id = "pairing-1";
    record.device_id = "phone-1";
    record.device_name = "phone";
    ASSERT_TRUE(store->save(record));
  }
  // Writes the record as raw JSON past OsPairingStore, so the key can be text that is not well
  // formed. The value is not escaped.
  void store_record_text(const std::string& k_pair_b64) {
    ASSERT_TRUE(credentials->set(std::string(companion::kPairingService), std::string(companion::kPairingAccount),
                                 R"({"k_pair_b64":")" + k_pair_b64 +
                                     R"(","pairing_id":"p","device_id":"d","device_name":"n","epoch":0,"confirmed":false})"));
  }

  // Lands the phone's bundle of `token` through the real landing: staged, then sealed into the inbox.
  void land_from_phone(const testing::SimBundlePhone& phone) {
    // The landing takes its input from the token's folder in BundleStaging, so the files have to
    // be there before it runs.
    const stdfs::path staged = data() / "BundleStaging" / phone.token();
    write_bytes(staged / "manifest.json", phone.manifest());
    write_bytes(staged / "envelope.json", phone.bytes("envelope.json"));
    BundleManifest manifest{1, phone.token(), {}};
    for (const auto& member : phone.manifest_members()) {
      write_bytes(staged / member.id, member.bytes);
      manifest.members.push_back({member.id, member.kind, member.bytes.size(), ""});
    }
    auto roots = companion::open_bundle_roots(data(), files);
    ASSERT_TRUE(roots) << roots.error();
    auto landed = land_staged_bundle(*roots, phone.token(), manifest, files);
    ASSERT_TRUE(landed) << landed.error().display();
  }

  // The phone's bundle of kLandedToken as plaintext members, two clips of 300 bytes.
  static Members phone_members() {
    testing::SimBundleScript script;
    script.token = kLandedToken;
    // Seed 1 is also the pairing the constructor saves, so the phone's envelope opens with the
    // stored key.
    script.pairing_key = landed_pairing_key(1);
    script.clips = 2;
    script.clip_bytes = 300;
    testing::SimBundlePhone phone(script);
    // The manifest lists neither itself nor the envelope, so these two are added by hand.
    Members members{{"manifest.json", phone.manifest()}, {"envelope.json", phone.bytes("envelope.json")}};
    for (const auto& member : phone.manifest_members()) members[member.id] = member.bytes;
    return members;
  }

  // Seals one member into the token's landed folder under this computer's inbox key.
  void seal(const std::string& token, const std::string& name, const std::string& plaintext) {
    // The inbox key comes from the database key installed at this moment, so a case that swaps or
    // clears that key has to do so after the sealing.
    auto key = derive_inbox_key();
    ASSERT_TRUE(key) << key.error();
    auto member = parse_member_name(name);
    ASSERT_TRUE(member);
    // Token and member name go into the seal, so the file opens only in the folder and under the
    // name it was sealed for.
    write_bytes(landed(token) / name, seal_inbox_member(key->view(), token, *member, plaintext));
  }
  // Files with the same names are overwritten, but files the map does not list stay. To land a
  // bundle with a member missing, the folder must be cleared first.
  void land_members(const Members& members, const std::string& token = kLandedToken) {
    for (const auto& [name, bytes] : members) seal(token, name, bytes);
  }

  std::string call(const std::string& command, const std::string& token, const std::string& member = "") {
    shell::Json args = {{"token", token}};
    if (command == "companion_read_landed_clip") args["memberId"] = member;
    const shell::CallAnswer answer = harness.call(command, args);
    // A command answers with a value or with JSON written in pieces; the pieces are joined and
    // parsed, so tests see both alike.
    const OrderedJson value = answer.written ? OrderedJson::parse(answer.written->joined()) : answer.value;
    // A string comes back bare and other values as their JSON text. The prefix keeps an error from
    // passing for a result with the same words.
    return (answer.ok ? "ok " : "err ") + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  // The clip command's answer decoded from Base64, or its error.
  std::string clip(const std::string& member, const std::string& token = kLandedToken) {
    const std::string answer = call("companion_read_landed_clip", token, member);
    if (!answer.starts_with("ok ")) return answer;
    auto decoded = base64::decode(answer.substr(3));
    if (!decoded) return "not base64";
    return std::string(decoded->begin(), decoded->end());
  }

  std::map<std::string, std::string> saved;
  std::shared_ptr<testing::MemoryCredentialStore> credentials = std::make_shared<testing::MemoryCredentialStore>();
  std::shared_ptr<companion::OsPairingStore> store;
  std::shared_ptr<BleBridgeState> bridge = std::make_shared<BleBridgeState>();
  testing::CommandHarness harness{landed_read_commands()};
};

TEST_F(LandedReadsTest, ALandedBundleReadsBackAndItsClipsAreThePhonesBytes) {
  testing::SimBundleScript script;
  script.token = kLandedToken;
  script.pairing_key = landed_pairing_key(1);
  script.clips = 3;
  script.clip_bytes = 70001;  // not a multiple of 3: the Base64 ends in padding
  testing::SimBundlePhone phone(script);
  land_from_phone(phone);

  const auto view = nlohmann::ordered_json::parse(call("companion_read_landed_bundle", kLandedToken).substr(3));
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(phone.manifest());
  EXPECT_EQ(view.dump(), nlohmann::ordered_json({{"manifest", manifest},
                                                 {"manifestSha256", phone.manifest_sha256()},
                                                 {"journal", phone.bytes("journal.jsonl")}})
                             .dump());

  EXPECT_EQ(clip("clips/1.aac"), phone.bytes("clips/1.aac"));
  EXPECT_EQ(clip("clips/002.aac"), phone.bytes("clips/2.aac"));  // leading zeros name the same member
  EXPECT_EQ(clip("journal.jsonl"), phone.bytes("journal.jsonl"));
  const std::string answer = call("companion_read_landed_clip", kLandedToken, "clips/0.aac");
  EXPECT_EQ(answer, "ok " + base64::encode(phone.bytes("clips/0.aac")));
  // 70001 is 3 × 23333 + 2, and two bytes left over encode to three characters and one equals
  // sign.
  EXPECT_TRUE(answer.ends_with("="));
}

TEST_F(LandedReadsTest, TheViewWritesOnlyTheKnownManifestFieldsAndAnEmptyJournal) {
  // device, note and the member's extra are unknown keys. They disappear from the view, but the
  // digest in the answer still covers them, so it cannot be recomputed from the manifest shown.
  const std::string manifest =
      R"({"device":"phone-1","v":1,"token":"tok-bundle-01","members":[{"id":"journal.jsonl","kind":"journal","size":0,)"
      R"("sha256":")" + companion_crypto::sha256_digest_text("") + R"(","extra":true}],"note":"x"})";
  land_members({{"manifest.json", manifest}, {"envelope.json", envelope_over(manifest, kLandedToken)}, {"journal.jsonl", ""}});
  EXPECT_EQ(call("companion_read_landed_bundle", kLandedToken),
            R"(ok {"manifest":{"v":1,"token":"tok-bundle-01","members":[{"id":"journal.jsonl","kind":"journal","size":0,"sha256":")" +
                companion_crypto::sha256_digest_text("") + R"("}]},"manifestSha256":")" +
                companion_crypto::sha256_digest_text(manifest) + R"(","journal":""})");
}

// One failure of the read chain: how the bundle (or the world) is changed, the call, the text.
struct ChainCase {
  const char* what;
  std::function<void(Members&)> change;          // the members before they are landed
  std::function<void(LandedReadsTest&)> world;   // the world after the landing
  // Completes the command name: the loop puts companion_read_landed_ before it.
  const char* command;  // "bundle" or "clip"
  std::string token;
  std::string member;
  std::string expected;
};

// Replaces the manifest and seals a fresh envelope over it, so only the manifest's content is wrong.
void set_manifest(Members& members, const std::string& manifest) {
  members["manifest.json"] = manifest;
  members["envelope.json"] = envelope_over(manifest, kLandedToken);
}

// Parsing into ordered_json keeps the keys in their order, so the fields that edit leaves alone
// stay where they were. The members are not touched; set_manifest stores the result.
std::string manifest_with(const Members& members, const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto manifest = nlohmann::ordered_json::parse(members.at("manifest.json"));
  edit(manifest);
  return manifest.dump();
}

TEST_F(LandedReadsTest, EveryStepOfTheChainFailsWithItsText) {
  using T = LandedReadsTest;
  // An empty function in a row means that this step is skipped. The clip number 4294967296 is
  // 2^32, one more than 32 bits can hold. A key text of 7 characters fails as Base64, while 4
  // characters decode to 3 bytes and fail as a pairing key.
  const std::vector<ChainCase> cases = {
      {"no data folder", {}, [](T&) { ::unsetenv("XDG_DATA_HOME"); ::unsetenv("HOME"); }, "bundle", kLandedToken, "",
       "no app-data dir"},
      {"seven characters", {}, {}, "bundle", "tok-bun", "", "unsafe token tok-bun"},
      {"an upper-case letter", {}, {}, "clip", "Tok-bundle-01", "clips/0.aac", "unsafe token Tok-bundle-01"},
      {"no digits", {}, {}, "clip", kLandedToken, "clips/.aac", "unsafe member id clips/.aac"},
      {"a sign", {}, {}, "clip", kLandedToken, "clips/-1.aac", "unsafe member id clips/-1.aac"},
      {"over 32 bits", {}, {}, "clip", kLandedToken, "clips/4294967296.aac", "unsafe member id clips/4294967296.aac"},
      {"another suffix", {}, {}, "clip", kLandedToken, "clips/1.mp3", "unsafe member id clips/1.mp3"},
      {"a path", {}, {}, "clip", kLandedToken, "../manifest.json", "unsafe member id ../manifest.json"},
      {"no pairing", {}, [](T& t) { ASSERT_TRUE(t.store->remove()); }, "bundle", kLandedToken, "",
       "envelope_invalid: no pairing"},
      {"no pairing (clip)", {}, [](T& t) { ASSERT_TRUE(t.store->remove()); }, "clip", kLandedToken, "clips/0.aac",
       "envelope_invalid: no pairing"},
      {"the credential store fails",
       {}, [](T& t) { t.credentials->fail_next(testing::MemoryCredentialStore::Operation::Get, "the keyring is locked"); },
       "bundle", kLandedToken, "", "the keyring is locked"},
      {"a key that is not Base64", {}, [](T& t) { t.store_record_text("QUJDRA="); }, "bundle", kLandedToken, "",
       "envelope_invalid: length 7 is not a multiple of 4"},
      {"a key of 3 bytes", {}, [](T& t) { t.store_record_text("QUJD"); }, "clip", kLandedToken, "clips/0.aac",
       "envelope_invalid: malformed pairing key"},
      {"never landed", {}, {}, "bundle", kOther, "", "read manifest.json: missing"},
      {"no inbox at all", [](Members& m) { m.clear(); }, {}, "clip", kLandedToken, "clips/0.aac", "read manifest.json: missing"},
      {"no database key", {}, [](T&) { db::clear_cached_database_key(true); }, "bundle", kLandedToken, "",
       "read manifest.json: can't be read on this computer (no database key installed)"},
      {"sealed on another computer",
       {}, [](T&) { db::cache_database_key(testing::test_database_key(9)); }, "bundle", kLandedToken, "",
       "read manifest.json: can't be read on this computer (authentication failed)"},
      {"no envelope", [](Members& m) { m.erase("envelope.json"); }, {}, "bundle", kLandedToken, "",
       "envelope_invalid: missing envelope.json"},
      {"an envelope for another token",
       [](Members& m) { m["envelope.json"] = envelope_over(m["manifest.json"], kLandedToken, 1, kOther); }, {}, "clip", kLandedToken,
       "clips/0.aac", "envelope_invalid: payload token does not match checkout token"},
      {"an envelope of an earlier pairing",
       [](Members& m) { m["envelope.json"] = envelope_over(m["manifest.json"], kLandedToken, 2); }, {}, "bundle", kLandedToken, "",
       "envelope_invalid: Frame(BadMac)"},
      {"a manifest changed after the envelope",
       [](Members& m) { m["manifest.json"] += " "; }, {}, "clip", kLandedToken, "clips/0.aac",
       "envelope_invalid: manifest sha256 does not match sealed payload"},
      {"a manifest that does not read", [](Members& m) { set_manifest(m, R"({"v":1,"token":"tok-bundle-01"})"); }, {},
       "bundle", kLandedToken, "", "parse manifest.json: missing field `members` at line 1 column 1"},
      {"the manifest of another token",
       [](Members& m) { set_manifest(m, manifest_with(m, [](auto& j) { j["token"] = kOther; })); }, {}, "bundle", kLandedToken,
       "", "manifest token tok-other-01 does not match inbox directory token tok-bundle-01"},
      {"no journal member",
       [](Members& m) { set_manifest(m, manifest_with(m, [](auto& j) { j["members"].erase(0); })); }, {}, "bundle",
       kLandedToken, "", "manifest missing journal.jsonl member"},
      {"no journal file", [](Members& m) { m.erase("journal.jsonl"); }, {}, "bundle", kLandedToken, "",
       "read journal.jsonl: missing"},
      {"a journal changed", [](Members& m) { m["journal.jsonl"] += "{}\n"; }, {}, "bundle", kLandedToken, "",
       "journal.jsonl sha mismatch against manifest"},
      {"a journal that is not UTF-8",
       [](Members& m) {
         // The two braces and the line feed fill indexes 0 to 2. At index 3, C3 opens a two-byte
         // sequence, but the bracket after it is no continuation byte, so one byte is reported as
         // invalid.
         m["journal.jsonl"] = "{}\n\xC3(";
         // The manifest gets the digest of the new journal; otherwise the digest would not match
         // either, and the row would not single out the UTF-8 check.
         set_manifest(m, manifest_with(m, [&](auto& j) { j["members"][0]["sha256"] = companion_crypto::sha256_digest_text(m["journal.jsonl"]); }));
       }, {},
       "bundle", kLandedToken, "", "journal.jsonl is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"a clip the manifest does not list", {}, {}, "clip", kLandedToken, "clips/9.aac", "member clips/9.aac not in manifest"},
      {"a listed clip that is missing", [](Members& m) { m.erase("clips/1.aac"); }, {}, "clip", kLandedToken, "clips/1.aac",
       "read clips/1.aac: missing"},
      {"a clip changed", [](Members& m) { m["clips/1.aac"][7] ^= 1; }, {}, "clip", kLandedToken, "clips/1.aac",
       "member clips/1.aac sha mismatch against manifest"},
      {"an upper-case digest",
       [](Members& m) {
         // Member 1 is clips/0.aac, behind the journal at 0. The digest names the same bytes, yet
         // it is refused, since the comparison is between texts and lower case is expected.
         set_manifest(m, manifest_with(m, [](auto& j) {
           auto sha = j["members"][1]["sha256"].template get<std::string>();
           for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           j["members"][1]["sha256"] = sha;
         }));
       }, {},
       "clip", kLandedToken, "clips/0.aac", "member clips/0.aac sha mismatch against manifest"},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share one fixture, so each begins with an empty data folder: a member erased in one row
    // would otherwise still lie there from the row before.
    stdfs::remove_all(data());
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // Earlier rows may have cleared or replaced the database key, and the sealing below needs the
    // usual one.
    db::cache_database_key(testing::test_database_key());
    ASSERT_TRUE(store->remove());
    pair(1);
    Members members = phone_members();
    if (c.change) c.change(members);
    // Members change before they are sealed, the world after. A changed database key then meets
    // files sealed under the old one.
    land_members(members);
    if (c.world) c.world(*this);
    EXPECT_EQ(call(std::string("companion_read_landed_") + c.command, c.token, c.member), "err " + c.expected);
  }
}

TEST_F(LandedReadsTest, SealedFilesAreBoundToTheirTokenAndMemberName) {
  const Members members = phone_members();
  land_members(members);
  // The folder under another valid token's name: every sealed file still names the first token.
  stdfs::rename(landed(kLandedToken), landed(kOther));
  // The rename changes no byte of the files; the token bound into the seal is what no longer fits.
  EXPECT_EQ(call("companion_read_landed_bundle", kOther),
            "err read manifest.json: can't be read on this computer (authentication failed)");
  stdfs::rename(landed(kOther), landed(kLandedToken));
  // Clip 0's sealed file in clip 1's place; a damaged sealed envelope.
  stdfs::copy_file(landed() / "clips/0.aac", landed() / "clips/1.aac", stdfs::copy_options::overwrite_existing);
  // Both files carry the same token and key, so the member name alone makes this fail.
  EXPECT_EQ(clip("clips/1.aac"), "err read clips/1.aac: can't be read on this computer (authentication failed)");
  EXPECT_EQ(clip("clips/0.aac"), members.at("clips/0.aac"));
  std::string sealed = read_bytes(landed() / "envelope.json");
  // One flipped bit in the middle of the sealed envelope. Asking for an intact clip still fails,
  // because the envelope is opened on the way to it.
  sealed[sealed.size() / 2] ^= 0x20;
  write_bytes(landed() / "envelope.json", sealed);
  EXPECT_EQ(clip("clips/0.aac"), "err read envelope.json: can't be read on this computer (authentication failed)");
}

TEST_F(LandedReadsTest, ReadingChangesNothingAndTheClipSkipsTheTokenComparison) {
  // A failed read of a data folder without bundle folders creates none.
  EXPECT_EQ(call("companion_read_landed_bundle", kLandedToken), "err read manifest.json: missing");
  EXPECT_FALSE(stdfs::exists(data() / "BundleInbox"));
  EXPECT_FALSE(stdfs::exists(data() / "BundleStaging"));
  // The envelope binds the folder's token and these manifest bytes; the clip read does not compare
  // the manifest's own token, the bundle read does.
  Members members = phone_members();
  // set_manifest also renews the envelope, which keeps naming the folder's token. The envelope
  // check therefore passes and the manifest's own token is the only difference.
  set_manifest(members, manifest_with(members, [](auto& j) { j["token"] = kOther; }));
  land_members(members);
  EXPECT_EQ(clip("clips/0.aac"), members.at("clips/0.aac"));
  EXPECT_EQ(call("companion_read_landed_bundle", kLandedToken),
            "err manifest token tok-other-01 does not match inbox directory token tok-bundle-01");
}

// Deterministic bytes of every value.
std::string patterned(std::size_t size) {
  // 131 is odd, so an aligned run of 256 bytes holds each value once. The shifted term adds 1
  // every 512 bytes: byte 0 is 0 and byte 512 is 1.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
  return bytes;
}

// The phone's members with clip 0 replaced by `bytes`, listed in a manifest under a fresh envelope.
Members with_first_clip(Members members, const std::string& bytes, const std::string& listed_sha = "") {
  members["clips/0.aac"] = bytes;
  set_manifest(members, manifest_with(members, [&](auto& manifest) {
                 for (auto& member : manifest["members"]) {
                   if (member["id"] != "clips/0.aac") continue;
                   member["size"] = bytes.size();
                   // A digest given by the caller is listed as it stands; this makes a bundle
                   // whose clip opens but does not match its manifest.
                   member["sha256"] = listed_sha.empty() ? companion_crypto::sha256_digest_text(bytes) : listed_sha;
                 }
               }));
  return members;
}

// Clips from one MiB on are read in pieces that are hashed and encoded while the next are read:
// sizes on both sides of that line, of a piece and of a Base64 group read back whole, and every
// fault of such a clip's sealed file, its digest and its read is refused with its text.
TEST_F(LandedReadsTest, LargeClipsReadBackWholeAndEveryFaultIsRefused) {
  // 2^20 - 1 is a multiple of 3 and encodes without padding; 2^20 leaves one byte over and ends in
  // two equals signs. The last size leaves a final piece of only two bytes.
  for (std::size_t size : {(std::size_t{1} << 20) - 1, std::size_t{1} << 20, 2 * kOpenPieceBytes, 3 * kOpenPieceBytes + 2}) {
    const Members members = with_first_clip(phone_members(), patterned(size));
    land_members(members);
    const std::string answer = call("companion_read_landed_clip", kLandedToken, "clips/0.aac");
    EXPECT_EQ(answer, "ok " + base64::encode(members.at("clips/0.aac"))) << size;
  }

  const std::string bytes = patterned(3 * kOpenPieceBytes + 2);
  const std::string unreadable = "err read clips/0.aac: can't be read on this computer (";
  struct FileCase {
    const char* what;
    std::function<void(std::string&)> change;  // of the sealed file
    std::string expected;
  };
  // The offsets count 17 bytes before the ciphertext and a 16-byte tag behind it. So size - 17 is
  // the last ciphertext byte, and a file of 32 bytes is one short of 17 + 16. Cutting or adding a
  // byte at the end shifts what is taken for the tag.
  const std::vector<FileCase> cases = {
      {"a byte of the second piece", [](std::string& f) { f[17 + kOpenPieceBytes + 5] ^= 1; }, unreadable + "authentication failed)"},
      {"a byte of the last piece", [](std::string& f) { f[f.size() - 17] ^= 1; }, unreadable + "authentication failed)"},
      {"a byte of the tag", [](std::string& f) { f.back() ^= 1; }, unreadable + "authentication failed)"},
      {"the last byte cut", [](std::string& f) { f.pop_back(); }, unreadable + "authentication failed)"},
      {"a byte added", [](std::string& f) { f.push_back('x'); }, unreadable + "authentication failed)"},
      {"cut to 32 bytes", [](std::string& f) { f.resize(32); }, unreadable + "sealed file is too short)"},
      {"another version", [](std::string& f) { f[4] = 2; }, unreadable + "not a sealed inbox file)"},
  };
  for (const FileCase& c : cases) {
    land_members(with_first_clip(phone_members(), bytes));
    std::string file = read_bytes(landed() / "clips" / "0.aac");
    c.change(file);
    write_bytes(landed() / "clips" / "0.aac", file);
    EXPECT_EQ(call("companion_read_landed_clip", kLandedToken, "clips/0.aac"), c.expected) << c.what;
  }

  // The sealed file is intact, so the only thing left to fail is the digest from the manifest.
  land_members(with_first_clip(phone_members(), bytes, companion_crypto::sha256_digest_text("other bytes")));
  EXPECT_EQ(call("companion_read_landed_clip", kLandedToken, "clips/0.aac"), "err member clips/0.aac sha mismatch against manifest");

  // A read that fails in the middle of the file answers the system's text; the followers stop.
  land_members(with_first_clip(phone_members(), bytes));
  // The command takes no file system from the test, so the fault needs a direct call, and with it
  // the checkout key of this pairing and token. strlen leaves the closing zero out of the token's
  // bytes.
  auto key = companion_crypto::derive_labelled_key(landed_pairing_key(1), companion_crypto::labels::kCheckout,
                                                   std::span(reinterpret_cast<const std::uint8_t*>(kLandedToken), std::strlen(kLandedToken)));
  ASSERT_TRUE(key);
  // The fault is spent by the first call: the second read goes through the same files object and
  // succeeds.
  files.inject({fs::FsOp::ReadAt, "*0.aac", EIO, 2, 1});
  const MemberName clip_zero{MemberName::Kind::Clip, 0};
  auto failed = read_landed_clip(data(), kLandedToken, clip_zero, *key, files);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read clips/0.aac: can't be read on this computer (Input/output error)");
  auto read = read_landed_clip(data(), kLandedToken, clip_zero, *key, files);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, base64::encode(bytes));
}

// A link anywhere on the clip's road is refused, never followed: the clips folder, a small clip
// and a large one (read in pieces) that point at the real clip of another landed bundle.
TEST_F(LandedReadsTest, LinksOnTheClipsRoadAreRefused) {
  const std::string unreadable = "err read clips/0.aac: can't be read on this computer (";
  for (const std::size_t size : {std::size_t{300}, 2 * kOpenPieceBytes}) {
    const Members members = with_first_clip(phone_members(), patterned(size));
    // The link needs a real target: the other bundle is landed in full, so a reader that followed
    // the link would find a file there.
    land_members(members, kOther);
    land_members(members);
    const stdfs::path clip = landed() / "clips" / "0.aac";
    stdfs::remove(clip);
    stdfs::create_symlink(landed(kOther) / "clips" / "0.aac", clip);
    // The expected text names the link itself, which tells this refusal from a failed
    // authentication.
    EXPECT_EQ(call("companion_read_landed_clip", kLandedToken, "clips/0.aac"),
              unreadable + "refusing reparse point at " + clip.string() + ")")
        << size;
  }
  // remove_all deletes the link left by the loop and not its target, so the other bundle's clips
  // folder stays for the link made next.
  stdfs::remove_all(landed() / "clips");
  stdfs::create_directory_symlink(landed(kOther) / "clips", landed() / "clips");
  EXPECT_EQ(call("companion_read_landed_clip", kLandedToken, "clips/0.aac"),
            unreadable + "refusing symlinked directory " + (landed() / "clips").string() + ")");
}

}  // namespace
}  // namespace palisor::bundle_transfer
