// The bundle puller and receiver driven with the helper's own event lines from a simulated phone:
// a whole bundle lands sealed, a restart resumes from the staged lengths without any chunk sent
// twice, and a hostile phone (lying digests and sizes, gaps, unsafe ids, a foreign envelope, a
// linked staging folder, silence) never gets a partial or altered bundle landed.
#include "bundle_transfer/receiver.hpp"
#include "bundle_transfer/sealed_inbox.hpp"

#include "bundle_world.hpp"
#include "capture_sink.hpp"
#include "sim_phone_bundles.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace palisor::bundle_transfer {
namespace {

namespace stdfs = std::filesystem;
using testing::SimBundlePhone;
using testing::SimBundleScript;

// Fills the key with consecutive bytes starting at seed * 7, wrapped to a byte: seed 1 gives 7, 8,
// ... 38 and seed 2 gives 14 ... 45. Different seeds therefore give different keys, which the
// superseding test relies on.
std::array<std::uint8_t, 32> pairing_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return key;
}

// Both ends of the link in one thread. The receiver's sinks append to plain vectors, pump() feeds
// the phone's answers back through deliver(), and nothing moves unless a test calls announce,
// pump, tick or post. A test can thus stop between any two steps and look at the staging folder,
// the outbox or the events.
class PullerTest : public testing::BundleWorld {
 protected:
  // The same seed as stored_pairing_key below, so both ends derive their checkout key from one
  // pairing key unless a test changes one of them.
  PullerTest() { script.pairing_key = pairing_key(1); }

  // Edits to script have to come before this call, since the phone is built from it here. A second
  // call destroys the earlier phone, so references returned before it must not be used afterwards.
  // The returned reference lets a test set stop_after in the same statement.
  SimBundlePhone& make_phone() {
    phone.emplace(script);
    return *phone;
  }

  // A new receiver, as after a restart of the program: no queue, no active bundle.
  void start_receiver() {
    ReceiverSettings settings;
    // These callbacks read the fixture's members when they are called, not when the receiver is
    // built. Changing disposition, now or stored_pairing_key in the middle of a test therefore
    // takes effect without a new receiver.
    settings.data_dir = [this]() -> std::expected<stdfs::path, std::string> { return dir.path(); };
    settings.files = &files;
    settings.disposition = [this](std::string_view, std::string_view) { return disposition; };
    settings.checkout_key = [this](std::string_view token) -> std::optional<companion_crypto::Key32> {
      // An empty optional tells the receiver that it has no checkout key for the token; no key
      // derivation is tried.
      if (!stored_pairing_key) return std::nullopt;
      const auto key = testing::sim_checkout_key(*stored_pairing_key, std::string(token));
      return companion_crypto::Key32(key);
    };
    settings.now = [this] { return now; };
    ReceiverSinks sinks;
    sinks.helper_line = [this](const std::string& line) -> std::expected<void, std::string> {
      // A line that fails is recorded nowhere, so trail and helper_lines hold only lines that went
      // out.
      if (helper_down) return std::unexpected(std::string("BLE driver not running"));
      trail.push_back("line " + line);
      helper_lines.push_back(line);
      return {};
    };
    sinks.bundle_command = [this](std::string payload) -> std::expected<void, std::string> {
      // All three sinks write to trail, which is the one place where the order between helper
      // lines, phone messages and events can be checked. The copy into trail must come before the
      // move on the next line.
      trail.push_back("send " + payload);
      outbox.push_back(std::move(payload));
      return {};
    };
    sinks.emit = [this](const std::string& event, const OrderedJson& payload) {
      trail.push_back("event " + event + " " + payload.dump());
      events.push_back(event + " " + payload.dump());
    };
    // Replaces any earlier receiver. The data folder and the recorded vectors are left alone, so
    // what a second receiver knows of an unfinished bundle comes from the staged files.
    receiver = std::make_unique<BundleReceiver>(std::move(settings), std::move(sinks));
  }

  void post(companion::TransferMessage message) { receiver->assemble(std::move(message)); }

  // Passes on the phone's own announcement. The braces fill Announce by position: token, manifest
  // digest, total bytes, manifest size.
  void announce() {
    const auto body = nlohmann::json::parse(phone->announcement_json());
    post(companion::transfer::Announce{{body["token"], body["manifest_sha256"], body["total_bytes"], body["manifest_size"]}});
  }

  // One helper event line, read as the dispatcher reads it.
  void deliver(const std::string& line) {
    auto message = companion::bundle_event_message(nlohmann::json::parse(line));
    // A failed ASSERT leaves only this helper, not the calling test, but it does keep the empty
    // message from being dereferenced below.
    ASSERT_TRUE(message) << line;
    post(std::move(*message));
  }

  // Lets the phone answer every message the desktop sent until nothing new comes.
  void pump() {
    while (answered < outbox.size()) {
      // Has to be a copy: delivering an answer can push new requests onto outbox and move its
      // storage. For the same reason the loop uses an index, raised before the answers go in,
      // rather than an iterator.
      const std::string message = outbox[answered++];
      for (const std::string& line : phone->answer(message)) deliver(line);
    }
  }

  void tick(std::uint64_t at) {
    // The clock the receiver reads and the time inside the tick are kept equal. Since now is
    // changed here, a later tick(now + 1) counts from this tick and not from the start of the
    // test.
    now = at;
    post(companion::transfer::Tick{at});
  }

  std::vector<std::string> warnings() const { return capture.sink().messages(logging::Level::Warn, "palisor_lib::ble_bridge"); }
  // Matches the whole message, not a part of it; the "bundle: " prefix is added here and must not
  // be in the argument.
  bool warned(const std::string& text) const {
    const auto all = warnings();
    return std::find(all.begin(), all.end(), "bundle: " + text) != all.end();
  }

  std::string token() const { return script.token; }
  stdfs::path bundle() const { return inbox(script.token); }
  // Opens a landed file with the fixture's key source and returns its plain bytes. The outer
  // result can fail and the inner one can be empty; either fails the test and yields an empty
  // string. The id must be a valid member name, as the parse result is dereferenced unchecked.
  std::string landed_plain(const std::string& id) {
    auto r = roots();
    auto plain = open_sealed_inbox_file(r, script.token, *parse_member_name(id), files);
    EXPECT_TRUE(plain && *plain) << id;
    return plain && *plain ? **plain : std::string();
  }
  void expect_landed_equal_to_phone() {
    // Compares the complete event list, so this helper suits only tests in which exactly one
    // landing and no other event has happened.
    ASSERT_EQ(events, std::vector<std::string>{"companion:bundle_landed {\"token\":\"" + token() + "\"}"});
    for (const std::string id : {"manifest.json", "envelope.json"}) EXPECT_EQ(landed_plain(id), phone->bytes(id));
    for (const auto& member : phone->manifest_members()) {
      EXPECT_EQ(landed_plain(member.id), member.bytes) << member.id;
      // The path comes from the parsed name rather than the raw id, and the size must be the plain
      // length plus a fixed overhead, which shows that the file on disk is in sealed form.
      EXPECT_EQ(stdfs::file_size(bundle() / member_file_name(*parse_member_name(member.id))),
                member.bytes.size() + kSealedOverhead);
    }
    EXPECT_FALSE(stdfs::exists(staging(token())));
    // Neither the staging folder nor the ".sealing" folder beside the final one may outlive a
    // landing.
    EXPECT_FALSE(stdfs::exists(inbox(token() + ".sealing")));
  }

  // Mutable so that the const helpers warnings() and warned() can reach the sink.
  mutable testing::ScopedCapture capture;
  SimBundleScript script;
  std::optional<SimBundlePhone> phone;
  std::unique_ptr<BundleReceiver> receiver;
  Disposition disposition = Disposition::Pull;
  bool helper_down = false;
  // The pairing key as the desktop knows it, separate from the phone's copy in script. Empty
  // stands for a desktop without a key; another seed stands for a new pairing.
  std::optional<std::array<std::uint8_t, 32>> stored_pairing_key = pairing_key(1);
  std::uint64_t now = 1000;
  std::vector<std::string> trail, helper_lines, outbox, events;
  // Index of the first outbox message the phone has not answered yet. Whoever clears outbox must
  // set this back to 0, or pump() would skip the new messages.
  std::size_t answered = 0;
};

TEST_F(PullerTest, AThreeClipBundleLandsSealedWithLinesBeforeTheEvent) {
  make_phone();
  start_receiver();
  announce();
  pump();
  expect_landed_equal_to_phone();
  EXPECT_EQ(helper_lines.front(), R"({"type":"l2cap_mode","mode":"bundle","token":"tok-bundle-01","member_id":"manifest.json"})");
  EXPECT_EQ(outbox.front(), R"({"v":2,"kind":"request","token":"tok-bundle-01","member_id":"manifest.json","offset":0})");
  // The step that lands sends the audio line first and emits afterwards.
  ASSERT_GE(trail.size(), 2u);
  EXPECT_EQ(trail[trail.size() - 2], "line " + std::string(kAudioModeLine));
  EXPECT_EQ(trail.back().rfind("event companion:bundle_landed", 0), 0u);
  // sent() counts by member id and offset, so a count of 1 everywhere means no chunk was
  // transferred twice.
  for (const auto& [chunk, count] : phone->sent()) EXPECT_EQ(count, 1) << chunk.first << "@" << chunk.second;
}

TEST_F(PullerTest, ARestartOrALostLinkResumesFromTheStagedLengths) {
  make_phone().stop_after = 1;  // the phone falls silent after one chunk per request
  start_receiver();
  announce();
  pump();
  ASSERT_TRUE(events.empty());
  // One chunk is 8192 bytes. The smaller members before this clip were complete after one chunk,
  // so the pull got as far as clip 0 and stopped inside it.
  EXPECT_EQ(stdfs::file_size(staging(token()) / "clips" / "0.aac"), 8192u);

  // The desktop restarts: a new receiver, the phone announces again.
  phone->stop_after = 2;
  start_receiver();
  answered = outbox.size();
  announce();
  // The new receiver asks neither for the manifest nor for the start of the clip: it takes the
  // offset from the staged file's length, here 8192.
  EXPECT_EQ(outbox.back(), R"({"v":2,"kind":"request","token":"tok-bundle-01","member_id":"clips/0.aac","offset":8192})");
  pump();
  ASSERT_TRUE(events.empty());

  // The helper dies: the link goes down mid-member, then the phone announces again.
  post(companion::transfer::Reset{});
  phone->stop_after.reset();
  announce();
  pump();
  expect_landed_equal_to_phone();
  // The counts run over all three rounds, because the phone object was kept throughout; a resume
  // from too low an offset would show up here as a 2.
  for (const auto& [chunk, count] : phone->sent()) EXPECT_EQ(count, 1) << chunk.first << "@" << chunk.second;
}

TEST_F(PullerTest, AMemberThatNeverVerifiesParksTheBundleAfterThreeTransfers) {
  // The last field replaces the digest the manifest claims. Sixty-four zeros do not match the ten
  // bytes of "clip three", so each transfer is complete and still fails its check.
  script.extra_members.push_back({"clips/3.aac", "clip", "clip three", std::nullopt, std::string(64, '0')});
  make_phone();
  start_receiver();
  announce();
  pump();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(warned("bundle tok-bundle-01 member clips/3.aac exceeded verify retries; parking"));
  // The member fits in one chunk, so the count at offset 0 is the number of whole transfers. A
  // failed check starts the member over from 0 instead of resuming.
  EXPECT_EQ(phone->sent().at({"clips/3.aac", 0}), 3);
  EXPECT_FALSE(stdfs::exists(bundle()));
  EXPECT_TRUE(stdfs::exists(staging(token()) / "clips" / "2.aac"));  // the staging stays
}

TEST_F(PullerTest, GapsAndRewindsAreNeverWrittenAndAskAgainOnTheNextTick) {
  make_phone().stop_after = 1;
  start_receiver();
  announce();
  pump();  // clip 0 holds its first 8192 bytes
  const std::string clip0 = phone->bytes("clips/0.aac");
  const std::size_t before = outbox.size();

  // Offset 24576 against 8192 staged bytes leaves a hole of 16384. The modulo only keeps the
  // substr start inside the clip, as substr throws past the end.
  deliver(phone->chunk_line("clips/0.aac", 3 * 8192, clip0.substr(3 * 8192 % clip0.size(), 10)));  // a gap
  // The x bytes differ from the clip's real start, so an overwrite would be seen in the comparison
  // below.
  deliver(phone->chunk_line("clips/0.aac", 0, std::string(8192, 'x')));                            // onto data
  EXPECT_EQ(outbox.size(), before + 2);
  EXPECT_EQ(outbox.back(), R"({"v":2,"kind":"stop","token":"tok-bundle-01"})");
  EXPECT_EQ(testing::read_bytes(staging(token()) / "clips" / "0.aac"), clip0.substr(0, 8192));

  tick(now + 5);
  EXPECT_EQ(helper_lines.back(), R"({"type":"l2cap_mode","mode":"bundle","token":"tok-bundle-01","member_id":"clips/0.aac"})");
  // The offset is again the staged length, which the two refused chunks did not change.
  EXPECT_EQ(outbox.back(), R"({"v":2,"kind":"request","token":"tok-bundle-01","member_id":"clips/0.aac","offset":8192})");
}

TEST_F(PullerTest, AStalledBundleParksAfterMoreThanThirtySecondsAndTheNextOneStarts) {
  make_phone().stop_after = 0;  // says nothing at all
  start_receiver();
  announce();
  // Copied from the first script so that the pairing key is shared; only the token differs.
  SimBundleScript second_script = script;
  second_script.token = "tok-bundle-02";
  SimBundlePhone second(second_script);
  const auto body = nlohmann::json::parse(second.announcement_json());
  post(companion::transfer::Announce{{body["token"], body["manifest_sha256"], body["total_bytes"], body["manifest_size"]}});

  // The limit is exclusive: from 1000 to 1030 is exactly 30 seconds and parks nothing. The next
  // tick, at 1031, makes it 31 and does.
  tick(now + 30);
  EXPECT_TRUE(warnings().empty());
  tick(now + 1);
  EXPECT_TRUE(warned("bundle tok-bundle-01 parked: no progress for 31s; moved to the back of the queue, resumes after "
                     "any queued bundle or on the next announce"));
  EXPECT_EQ(outbox.back(), R"({"v":2,"kind":"request","token":"tok-bundle-02","member_id":"manifest.json","offset":0})");
  EXPECT_NE(std::find(outbox.begin(), outbox.end(), R"({"v":2,"kind":"stop","token":"tok-bundle-01"})"), outbox.end());
}

TEST_F(PullerTest, HostilePhonesNeverLandAnAlteredBundle) {
  struct Case {
    const char* name;
    std::function<void(SimBundleScript&)> script;
    std::function<void()> before;  // after the phone exists, before the announcement
    std::string warning;                       // a "bundle: " warning that must appear
    std::string event;                         // an event that must be the only one, or none
    // Set for the cases that fail on the manifest itself, before any member it lists is requested.
    bool manifest_refused = false;             // only the manifest is asked for, three times
  };
  // Builds a script edit that adds one clip with its true size and digest, so the id alone is what
  // gets the manifest refused. The strings are captured by value because the edit runs later, in
  // the loop.
  const auto extra = [](std::string id, std::string bytes) {
    return [id, bytes](SimBundleScript& s) { s.extra_members.push_back({id, "clip", bytes, {}, {}}); };
  };
  // Warnings are compared as prefixes, which lets the symlink case leave out the path at the end
  // of its message. The size case claims 2147483648 bytes, eight times the 268435456 limit, and is
  // refused on the claim without a request for the clip. Keep the symlink case last: each case
  // begins by wiping the data folder, and the check after the loop needs its "elsewhere" folder.
  const std::vector<Case> cases = {
      {"an unsafe member id", extra("../x", "x"), {}, "bundle tok-bundle-01 manifest exceeded verify retries; parking", "",
       true},
      {"a 2 GiB size claim",
       [](SimBundleScript& s) { s.extra_members.push_back({"clips/9.aac", "clip", "x", 2147483648ull, {}}); }, {},
       "bundle tok-bundle-01 manifest not accepted: bundle member clips/9.aac is larger than 268435456 bytes", "", true},
      {"two ids of one staged file", extra("clips/01.aac", "another clip"), {},
       "bundle tok-bundle-01 manifest not accepted: bundle members clips/1.aac and clips/01.aac name one staged file "
       "clips/1.aac",
       "", true},
      {"a member listed twice", extra("journal.jsonl", "another journal"), {},
       "bundle tok-bundle-01 manifest not accepted: bundle member journal.jsonl is listed twice", "", true},
      {"a member named envelope.json", extra("envelope.json", "x"), {},
       "bundle tok-bundle-01 manifest not accepted: bundle member envelope.json is a file the bundle holds of its own",
       "", true},
      {"a member named manifest.json", extra("manifest.json", "x"), {},
       "bundle tok-bundle-01 manifest not accepted: bundle member manifest.json is a file the bundle holds of its own",
       "", true},
      {"an envelope of another token", [](SimBundleScript& s) { s.envelope_token = "tok-bundle-99"; }, {}, "",
       R"(companion:bundle-envelope-invalid {"token":"tok-bundle-01","reason":"envelope_invalid: payload token does not match checkout token"})"},
      {"a symlinked staging folder", {},
       [this] {
         stdfs::create_directories(dir.path() / "elsewhere");
         stdfs::create_directories(staging());
         stdfs::create_directory_symlink(dir.path() / "elsewhere", staging(token()));
       },
       "append failed tok-bundle-01/manifest.json: staging io: refusing symlinked directory ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a fresh data folder and receiver.
    script = SimBundleScript{};
    // The fresh script has lost the key set in the constructor, so it is set again.
    script.pairing_key = pairing_key(1);
    if (c.script) c.script(script);
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir.path());
    outbox.clear();
    events.clear();
    helper_lines.clear();
    answered = 0;
    capture.sink().clear();
    make_phone();
    if (c.before) c.before();
    start_receiver();
    announce();
    pump();
    EXPECT_FALSE(stdfs::exists(bundle()));
    if (!c.warning.empty()) {
      const auto all = warnings();
      EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& w) { return w.rfind("bundle: " + c.warning, 0) == 0; }))
          << ::testing::PrintToString(all);
    }
    if (c.manifest_refused) {
      const std::string manifest_request =
          R"({"v":2,"kind":"request","token":"tok-bundle-01","member_id":"manifest.json","offset":0})";
      // The list must match entirely: three manifest requests and no request for any member.
      EXPECT_EQ(outbox, std::vector<std::string>(3, manifest_request));
      EXPECT_TRUE(warned("bundle tok-bundle-01 manifest exceeded verify retries; parking"));
      EXPECT_TRUE(!stdfs::exists(staging(token())) || stdfs::is_empty(staging(token())));
    }
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(events, std::vector<std::string>{c.event});
      // An invalid envelope throws the staged files away, whereas a parked bundle may keep them.
      EXPECT_FALSE(stdfs::exists(staging(token())));
    }
  }
  // Nothing was written through the link into the folder it points to.
  EXPECT_TRUE(stdfs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(PullerTest, AnOddlyWrittenClipIdLandsUnderItsNumber) {
  // Without the standard clips, the odd id is the only clip and cannot collide with another
  // number.
  script.clips = 0;
  script.extra_members.push_back({"clips/007.aac", "clip", "clip seven", {}, {}});
  make_phone();
  start_receiver();
  announce();
  pump();
  ASSERT_EQ(events.size(), 1u);
  // "007" is read as the number 7, so the landed name carries no leading zeros.
  EXPECT_EQ(landed_plain("clips/7.aac"), "clip seven");
}

TEST_F(PullerTest, AnnouncementsOfLandedBundlesStandOrAreSuperseded) {
  make_phone();
  start_receiver();
  announce();
  pump();
  ASSERT_EQ(events.size(), 1u);
  const std::size_t sent = outbox.size();

  announce();  // the landing verifies: nothing happens
  EXPECT_EQ(outbox.size(), sent);

  // Without a key the landing cannot be checked, and that alone is no ground for deleting it or
  // pulling again.
  stored_pairing_key.reset();  // no checkout key: the landing is kept, nothing pulled
  announce();
  EXPECT_EQ(outbox.size(), sent);
  EXPECT_TRUE(stdfs::exists(bundle()));

  // The landed files were sealed under a key derived from seed 1 and do not open with seed 2. The
  // old landing is removed and the pull starts over at the manifest, offset 0.
  stored_pairing_key = pairing_key(2);  // a new pairing: the landing no longer verifies
  announce();
  EXPECT_EQ(events.back(), R"(companion:bundle-superseded {"token":"tok-bundle-01"})");
  EXPECT_FALSE(stdfs::exists(bundle()));
  EXPECT_EQ(outbox.back(), R"({"v":2,"kind":"request","token":"tok-bundle-01","member_id":"manifest.json","offset":0})");
}

TEST_F(PullerTest, DispositionAcknowledgesOrIgnores) {
  make_phone();
  start_receiver();
  disposition = Disposition::Acknowledge;
  announce();
  EXPECT_EQ(outbox, std::vector<std::string>{R"({"v":2,"kind":"ack","token":"tok-bundle-01","manifest_sha256":")" +
                                              phone->manifest_sha256() + "\"}"});
  disposition = Disposition::Ignore;
  // A leftover file makes the cleanup visible: ignoring a bundle sends nothing but deletes what
  // was staged for it.
  testing::write_bytes(staging(token()) / "journal.jsonl", "stale");
  announce();
  EXPECT_EQ(outbox.size(), 1u);
  EXPECT_FALSE(stdfs::exists(staging(token())));
}

// A phone can make the desktop hold nothing it cannot check, and no more than the cap of
// announcements however many tokens it makes up.
TEST_F(PullerTest, AnnouncementsWithoutACheckoutKeyOrPastTheCapAreRefused) {
  start_receiver();
  // Numbering from 1000 keeps the names equally long; flood(64), the first one past the cap, is
  // tok-flood-1064, as the warning below spells it.
  auto flood = [](std::size_t i) { return "tok-flood-" + std::to_string(1000 + i); };
  auto announce_token = [this](const std::string& t) {
    post(companion::transfer::Announce{{t, std::string(64, 'a'), 100, 100}});
  };
  stored_pairing_key.reset();
  announce_token(flood(0));
  EXPECT_EQ(warnings(), std::vector<std::string>{"bundle: bundle tok-flood-1000 announce refused: no checkout key for it"});
  EXPECT_TRUE(helper_lines.empty());
  EXPECT_TRUE(outbox.empty());
  ASSERT_TRUE(receiver->puller_for_tests());
  EXPECT_TRUE(receiver->puller_for_tests()->queue.empty());

  stored_pairing_key = pairing_key(1);
  for (std::size_t i = 0; i < kMaxHeldAnnouncements; ++i) announce_token(flood(i));
  // A reference, so the later checks see the live queue and not a snapshot.
  const auto& queue = receiver->puller_for_tests()->queue;
  EXPECT_EQ(queue.size(), kMaxHeldAnnouncements);
  EXPECT_EQ(outbox.size(), 1u);  // only the head is pulled
  announce_token(flood(kMaxHeldAnnouncements));
  EXPECT_TRUE(warned("bundle tok-flood-1064 announce refused: 64 announcements are held already"));
  EXPECT_EQ(queue.size(), kMaxHeldAnnouncements);
  EXPECT_EQ(outbox.size(), 1u);
  announce_token(flood(10));  // a token already held is no new one
  // Still the two from before, one for the missing key and one for the cap: a repeated token
  // passes even while the queue is full.
  EXPECT_EQ(warnings().size(), 2u);

  // Room again: the refused token's next announcement is held.
  post(companion::transfer::MemberFailed{flood(5), "manifest.json", "unknown_token"});
  announce_token(flood(kMaxHeldAnnouncements));
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(queue.back().token, flood(kMaxHeldAnnouncements));
}

TEST_F(PullerTest, ALiveSessionHoldsTheLinkAndItsEndStartsThePull) {
  make_phone();
  start_receiver();
  post(companion::transfer::SessionOpen{true});
  announce();
  EXPECT_TRUE(outbox.empty());
  // Sixty seconds is twice the stall limit, yet no message goes out while the session is open. The
  // announcement is held, so the end of the session starts the pull without a new one.
  tick(now + 60);
  EXPECT_TRUE(outbox.empty());
  post(companion::transfer::SessionOpen{false});
  pump();
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(PullerTest, AHelperLineThatCannotGoOutIsLoggedAndTheRequestStillGoes) {
  make_phone();
  start_receiver();
  helper_down = true;
  announce();
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, "palisor_lib::ble_bridge"),
            std::vector<std::string>{"bundle: helper send failed: BLE driver not running"});
  EXPECT_EQ(outbox, std::vector<std::string>{R"({"v":2,"kind":"request","token":"tok-bundle-01","member_id":"manifest.json","offset":0})"});
}

TEST_F(PullerTest, APhoneErrorParksOrForgetsTheBundle) {
  make_phone().stop_after = 1;
  start_receiver();
  announce();
  pump();
  post(companion::transfer::MemberFailed{token(), "clips/0.aac", "busy"});
  // A busy phone is a passing state: the bundle is parked, the link goes back to audio and the
  // staged bytes stay for the resume.
  EXPECT_TRUE(warned("bundle tok-bundle-01 parked: phone reported busy; moved to the back of the queue, resumes after "
                     "any queued bundle or on the next announce"));
  EXPECT_EQ(helper_lines.back(), kAudioModeLine);
  EXPECT_TRUE(stdfs::exists(staging(token()) / "clips" / "0.aac"));

  announce();  // the parked bundle resumes
  // An unknown token means the phone no longer has the bundle, so the staging and the queue entry
  // both go.
  post(companion::transfer::MemberFailed{token(), "clips/0.aac", "unknown_token"});
  EXPECT_EQ(helper_lines.back(), kAudioModeLine);
  EXPECT_FALSE(stdfs::exists(staging(token())));
  EXPECT_TRUE(receiver->puller_for_tests()->queue.empty());
}

}  // namespace
}  // namespace palisor::bundle_transfer
