// A bundle from the phone through the built program: `palisor --headless`, the real helper and
// the simulated phone (paired, in a live link). The phone announces a bundle of a journal and
// three clips; the desktop pulls the manifest and every member with sealed requests through the
// helper, and the phone answers with PLDP transfers on data_out. The bundle lands sealed in
// BundleInbox/<token> (each file 33 bytes longer than its member, opening to the phone's bytes),
// "companion:bundle_landed" is emitted, and the checkout row recorded first through the data
// commands reads back from the SQLCipher file. A kill -9 of the helper, and one of the desktop,
// in the middle of a member: after the new helper (or the restarted program) the pull resumes at
// the staged length, no chunk is sent twice and no ".sealing" folder is left. Run by ctest inside
// run_with_secret_service.sh (companion.bundle_e2e); skipped elsewhere.
#include "bundle_transfer/member_name.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "companion_e2e_world.hpp"
#include "db/custody.hpp"
#include "db/statements.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "sim_phone_bundles_radio.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using End = RadioBundlePhone::End;

std::string file_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The database key the private Secret Service holds.
db::DatabaseKey stored_database_key() {
  credentials::SecretServiceStore store;
  auto hex = store.get("com.palisor.app", "database-key");
  std::array<std::uint8_t, db::DatabaseKey::kSize> bytes{};
  if (hex && *hex && (*hex)->size() == 64) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::stoi((*hex)->substr(2 * i, 2), nullptr, 16));
    }
  }
  return db::DatabaseKey(bytes);
}

class CompanionBundleE2eTest : public CompanionE2eWorld {
 protected:
  stdfs::path data_dir() const { return temp / "data" / "com.palisor.app"; }
  stdfs::path landed() const { return data_dir() / "BundleInbox" / bundle->token(); }
  stdfs::path staged(const std::string& member) const { return data_dir() / "BundleStaging" / bundle->token() / member; }

  // Pairs the phone, opens the live link and records the checkout the bundle answers, as the
  // front end does; the phone's bundle is sealed under the pairing's checkout key.
  void start_with_checkout() {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    connect_session();
    ASSERT_FALSE(HasFatalFailure());
    SimBundleScript script;
    std::copy(pairing.derived().k_pair.view().begin(), pairing.derived().k_pair.view().end(), script.pairing_key.begin());
    bundle.emplace(script);
    radio.emplace(phone, *bundle, [this](std::span<const std::uint8_t> frame) { return session->open(frame); });
    EXPECT_EQ(ok_of(call_and_wait("create_student", {{"id", "stu-1"}, {"name", "Ada"}})), "null");
    EXPECT_EQ(ok_of(call_and_wait("create_checked_out_observation", {{"token", bundle->token()},
                                                                      {"studentId", "stu-1"},
                                                                      {"label", "Morning block"},
                                                                      {"manifest", {{"v", 1}}}})),
              "null");
  }

  void announce() { announce(*bundle); }
  void announce(const SimBundlePhone& which) {
    const std::vector<std::uint8_t> sealed = session->seal(which.announcement_json());
    phone.notify("cmd_out", sealed);
  }

  // The landed folder's files as they lie on disk, by name inside the folder.
  std::map<std::string, std::string> landed_files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(landed())) {
      if (entry.is_regular_file()) out[entry.path().lexically_relative(landed()).string()] = file_bytes(entry.path());
    }
    return out;
  }

  // Serves the desktop's requests until the phone falls silent one chunk into `member`.
  void serve_until_silent_in(const std::string& member) {
    for (;;) {
      const std::optional<std::string> message = radio->next_message();
      ASSERT_TRUE(message) << radio->failure();
      if (nlohmann::json::parse(*message).value("member_id", "") == member) bundle->stop_after = 1;
      const RadioBundlePhone::Outcome outcome = radio->answer(*message);
      if (outcome.end == End::Silent) break;
      ASSERT_EQ(outcome.end, End::Served) << outcome.failure;
    }
    bundle->stop_after.reset();
    // The desktop writes the chunk after the helper has acknowledged it: wait for the staged bytes.
    for (int attempt = 0; attempt < 200 && file_bytes(staged(member)).size() < 8192; ++attempt) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(file_bytes(staged(member)), bundle->bytes(member).substr(0, 8192));
  }

  // Serves the rest of the bundle and waits for its landing.
  void serve_to_landing() {
    const RadioBundlePhone::Outcome outcome = radio->serve_bundle();
    ASSERT_EQ(outcome.end, End::Served) << outcome.failure;
    const std::string landed_event = nlohmann::json{{"token", bundle->token()}}.dump();
    ASSERT_TRUE(read_until(event_is("companion:bundle_landed", landed_event))) << palisor->error_text();
  }

  // The landed folder holds exactly the manifest, the envelope and every member, each sealed under
  // its own name and opening to the phone's bytes; no staging and no ".sealing" folder is left.
  void expect_landed_as_sent() {
    const auto key = bundle_transfer::inbox_key_of(stored_database_key().bytes());
    std::vector<std::string> members{"manifest.json", "envelope.json"};
    for (const SimBundleMember& member : bundle->manifest_members()) members.push_back(member.id);
    std::set<std::string> expected_files(members.begin(), members.end());
    std::set<std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(landed())) {
      if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(landed()).string());
    }
    EXPECT_EQ(files, expected_files);
    for (const std::string& member : members) {
      SCOPED_TRACE(member);
      const std::string sealed = file_bytes(landed() / member);
      EXPECT_EQ(sealed.size(), bundle->bytes(member).size() + 33);
      const auto name = bundle_transfer::parse_member_name(member);
      ASSERT_TRUE(name);
      const auto opened = bundle_transfer::open_inbox_member(key.view(), bundle->token(), *name, sealed);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(*opened, bundle->bytes(member));
    }
    EXPECT_FALSE(stdfs::exists(data_dir() / "BundleInbox" / (bundle->token() + ".sealing")));
    EXPECT_FALSE(stdfs::exists(data_dir() / "BundleStaging" / bundle->token()));
    for (const auto& [chunk, count] : bundle->sent()) EXPECT_EQ(count, 1) << chunk.first << "@" << chunk.second;
  }

  // After a break one chunk into clips/1.aac: the phone's next announcement is pulled from the
  // staged lengths (the rest of clips/1.aac, then clips/2.aac) and lands as the phone sent it.
  void expect_the_pull_resumes_mid_clip() {
    const std::size_t before = bundle->requests().size();
    announce();
    serve_to_landing();
    ASSERT_FALSE(HasFatalFailure());
    using Requests = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(requests_since(before), (Requests{{"clips/1.aac", 8192}, {"clips/2.aac", 0}}));
    expect_landed_as_sent();
  }

  // The desktop's requests since the `from`-th, as (member, offset).
  std::vector<std::pair<std::string, std::uint64_t>> requests_since(std::size_t from) const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::size_t i = from; i < bundle->requests().size(); ++i) {
      const auto message = nlohmann::json::parse(bundle->requests()[i]);
      if (message.value("kind", "") == "request") out.emplace_back(message["member_id"], message["offset"]);
    }
    return out;
  }

  std::optional<SimBundlePhone> bundle;
  std::optional<RadioBundlePhone> radio;
};

TEST_F(CompanionBundleE2eTest, AnAnnouncedBundleLandsSealedAndTheCheckoutRowReadsBackFromTheDatabaseFile) {
  start_with_checkout();
  ASSERT_FALSE(HasFatalFailure());
  announce();
  serve_to_landing();
  ASSERT_FALSE(HasFatalFailure());
  expect_landed_as_sent();
  using Requests = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(requests_since(0), (Requests{{"manifest.json", 0},
                                         {"envelope.json", 0},
                                         {"journal.jsonl", 0},
                                         {"clips/0.aac", 0},
                                         {"clips/1.aac", 0},
                                         {"clips/2.aac", 0}}));

  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
  auto connection = db::open_keyed_connection(data_dir() / "palisor.db", db::OpenMode::ReadOnly,
                                              db::KeySource::raw(stored_database_key()));
  ASSERT_TRUE(connection);
  auto row = db::Statement::prepare(connection->handle(),
                                    "SELECT token, student_id, label, status FROM checked_out_observations");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->step().value_or(false));
  EXPECT_EQ(row->text(0).value_or(""), bundle->token());
  EXPECT_EQ(row->text(1).value_or(""), "stu-1");
  EXPECT_EQ(row->text(2).value_or(""), "Morning block");
  EXPECT_EQ(row->text(3).value_or(""), "checked-out");
  EXPECT_FALSE(row->step().value_or(true));
}

// Manifests whose members name one staged file twice (clips/1.aac and clips/01.aac, or one id
// listed twice) or a file the bundle holds of its own ("envelope.json") are refused at load, as
// every manifest that fails its check: the desktop asks for the manifest three times and parks the
// bundle, nothing of it is staged or lands, the bundle landed before stays byte for byte, and the
// bundle announced after them lands.
TEST_F(CompanionBundleE2eTest, ManifestsThatNameOneFileTwiceOrTheEnvelopeAreRefusedAndNothingLands) {
  start_with_checkout();
  ASSERT_FALSE(HasFatalFailure());
  announce();
  serve_to_landing();
  ASSERT_FALSE(HasFatalFailure());
  const std::map<std::string, std::string> earlier = landed_files();

  const auto phone_bundle = [&](const std::string& token, std::vector<SimBundleMember> extra) {
    SimBundleScript script;
    std::copy(pairing.derived().k_pair.view().begin(), pairing.derived().k_pair.view().end(), script.pairing_key.begin());
    script.token = token;
    script.clips = 2;
    script.extra_members = std::move(extra);
    return std::make_unique<SimBundlePhone>(script);
  };
  std::map<std::string, std::unique_ptr<SimBundlePhone>> refused;
  refused["tok-bundle-02"] = phone_bundle("tok-bundle-02", {{"clips/01.aac", "clip", "another clip", {}, {}}});
  refused["tok-bundle-03"] = phone_bundle("tok-bundle-03", {{"envelope.json", "clip", "not the envelope", {}, {}}});
  refused["tok-bundle-04"] = phone_bundle("tok-bundle-04", {{"clips/0.aac", "clip", "the clip again", {}, {}}});
  const auto after = phone_bundle("tok-bundle-05", {});
  for (const auto& [token, which] : refused) announce(*which);
  announce(*after);

  // Every message goes to the phone of its token, until the last bundle's last member is asked for.
  for (bool last_asked = false; !last_asked;) {
    const std::optional<std::string> message = radio->next_message();
    ASSERT_TRUE(message) << radio->failure();
    const nlohmann::json parsed = nlohmann::json::parse(*message);
    const std::string token = parsed.value("token", "");
    SimBundlePhone& which = token == after->token() ? *after : refused.contains(token) ? *refused[token] : *bundle;
    radio->use_bundle(which);
    const RadioBundlePhone::Outcome outcome = radio->answer(*message);
    ASSERT_EQ(outcome.end, End::Served) << outcome.failure;
    last_asked = &which == after.get() && parsed.value("member_id", "") == after->manifest_members().back().id;
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(read_until(event_is("companion:bundle_landed", R"({"token":"tok-bundle-05"})"), &seen))
      << palisor->error_text();

  const std::string manifest_request = R"({"v":2,"kind":"request","token":"{}","member_id":"manifest.json","offset":0})";
  for (const auto& [token, which] : refused) {
    SCOPED_TRACE(token);
    std::string expected = manifest_request;
    expected.replace(expected.find("{}"), 2, token);
    EXPECT_EQ(which->requests(), std::vector<std::string>(3, expected));
    EXPECT_FALSE(stdfs::exists(data_dir() / "BundleInbox" / token));
    const stdfs::path staging = data_dir() / "BundleStaging" / token;
    if (stdfs::exists(staging)) {
      for (const auto& entry : stdfs::recursive_directory_iterator(staging)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
      }
    }
    for (const std::string& line : seen) EXPECT_EQ(line.find("\"" + token + "\""), std::string::npos) << line;
  }
  std::set<std::string> landed_tokens;
  for (const auto& entry : stdfs::directory_iterator(data_dir() / "BundleInbox")) {
    landed_tokens.insert(entry.path().filename().string());
  }
  EXPECT_EQ(landed_tokens, (std::set<std::string>{bundle->token(), after->token()}));
  EXPECT_EQ(landed_files(), earlier);
  radio->use_bundle(*bundle);
  expect_landed_as_sent();
}

TEST_F(CompanionBundleE2eTest, AHelperKilledMidMemberResumesFromTheStagedLengthWithTheNextHelper) {
  start_with_checkout();
  ASSERT_FALSE(HasFatalFailure());
  announce();
  serve_until_silent_in("clips/1.aac");
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<pid_t> helpers = helper_pids();
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(::kill(helpers.back(), SIGKILL), 0);
  radio->forget_link();
  connect_session(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(helper_pids().size(), 2u);

  expect_the_pull_resumes_mid_clip();
}

TEST_F(CompanionBundleE2eTest, ADesktopKilledMidMemberResumesFromTheStagedLengthAfterTheRestart) {
  start_with_checkout();
  ASSERT_FALSE(HasFatalFailure());
  announce();
  serve_until_silent_in("clips/1.aac");
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(::kill(palisor->pid(), SIGKILL), 0);
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 128 + SIGKILL);
  // The helper goes with the desktop.
  const pid_t helper = helper_pids().back();
  ASSERT_TRUE(wait_until_ended(helper, 10s));
  radio->forget_link();

  restart_program();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ok_of(call_and_wait("companion_ensure_bridge")), "null");
  connect_session(true);
  ASSERT_FALSE(HasFatalFailure());

  expect_the_pull_resumes_mid_clip();
}

}  // namespace
}  // namespace palisor::testing
