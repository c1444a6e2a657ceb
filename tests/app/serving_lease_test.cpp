// Serving-request leases over the shipped registry with hand-made packs in a data folder: the
// grant, ids across a reset, the candidates of a released task, the base lease of a composite,
// a reset during resolution, and the stored packs that are removed or kept.
#include "capture_sink.hpp"
#include "models/model_catalogue.hpp"
#include "serving_request/lease_resolution.hpp"
#include "serving_request/released_pack.hpp"
#include "serving_world.hpp"
#include "swap_after_look.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace palisor {
namespace {

using testing::pack_document;
using testing::ServingWorld;

// These names serve as keys twice: a pack is stored under one, and a pack that was read back is
// recognised by the same name in its compatible_adapter. The two fba names differ in base model,
// the two narrative names only in version, so a test can store two candidates for one task and
// tell which was chosen.
constexpr std::string_view kFba4b = "palisor-adapter:qwen3.5-4b-fba-v1";
constexpr std::string_view kFba9b = "palisor-adapter:qwen3.5-9b-fba-v1";
constexpr std::string_view kNarrativeV3 = "palisor-adapter:qwen3.5-4b-narrative-v3";
constexpr std::string_view kNarrativeV2 = "palisor-adapter:qwen3.5-4b-narrative-v2";

// Fixes the catalogue and the ports so that a test varies just the task and the model. A refusal
// holds either a text or ServingNotReady, so the tests pick the alternative they expect with
// std::get or holds_alternative. The test that resets during resolution calls open_serving_lease
// itself because it needs changed ports.
std::expected<OrderedJson, ServingRefusal> open(ServingRequests& requests, const ServingWorld& world,
                                                std::string_view task, std::string_view model) {
  return open_serving_lease(requests, models::program_catalogue(), task, model, world.io);
}

std::vector<std::string> serving_warnings(testing::ScopedCapture& capture) {
  return capture.sink().messages(logging::Level::Warn, kServingTarget);
}

TEST(ServingLease, APlainLeaseTakesAStoredPackAndNumbersContinueAfterAReset) {
  ServingWorld world;
  world.put_base("qwen3.5:4b");
  world.put_pack(kFba4b, pack_document(kFba4b));
  ServingRequests requests;
  auto grant = open(requests, world, "digest", "qwen3.5:4b");
  ASSERT_TRUE(grant) << serving_error_text(grant.error());
  // Comparing the dumped text pins the order of the keys as well as their values. adapter_name and
  // artifact_version are null although a stored pack was used, because the lease runs the plain
  // base model without an adapter.
  EXPECT_EQ(grant->dump(),
            R"({"id":"0","model":"qwen3.5:4b","template":"chatml","think_suppression":"empty_think_prefill",)"
            R"("sampling":{"temperature":0.7,"top_p":0.8,"repeat_penalty":1.08,"num_predict":2000,"num_ctx":4096},)"
            R"("identity":{"adapter_name":null,"artifact_version":null,"serving_contract":9}})");
  // The reset drops the leases but not the counter: ids 0 and 1 are followed by 2. If numbering
  // restarted, an id still held from before the reset could name somebody else's new lease.
  EXPECT_EQ(open(requests, world, "digest", "qwen3.5:4b").value()["id"], "1");
  reset_serving_requests(requests);
  EXPECT_EQ(open(requests, world, "digest", "qwen3.5:4b").value()["id"], "2");

  // The lease carries the pack to the prompt commands, for its own task only.
  auto pack = require_serving_task(requests, std::string("2"), "digest");
  // Two separate checks: the call can succeed and still carry a null pack, which is the answer for
  // a task that needs no lease. The pointer must therefore be tested before it is followed.
  ASSERT_TRUE(pack);
  ASSERT_NE(*pack, nullptr);
  EXPECT_EQ((*pack)->compatible_adapter, kFba4b);
  EXPECT_EQ(require_serving_task(requests, std::string("2"), "summary_narrative").error(),
            "AI serving request task mismatch: expected summary_narrative");
  // Lease 0 was granted before the reset, so its id is now refused even though the task matches.
  EXPECT_EQ(require_serving_task(requests, std::string("0"), "digest").error(),
            "AI serving request expired or was released");
}

TEST(ServingLease, RefusalsOfThePlainLease) {
  ServingWorld world;
  ServingRequests requests;
  EXPECT_EQ(std::get<std::string>(open(requests, world, "digest", "nope").error()), "Unknown model: nope");
  // The three refusals come in order of progress: a name the catalogue lacks, a known model whose
  // base is not stored, and then, once the base is there, a task without a stored pack.
  EXPECT_EQ(std::get<std::string>(open(requests, world, "digest", "qwen3.5:4b").error()),
            "Model not downloaded: qwen3.5:4b");
  world.put_base("qwen3.5:4b");
  // The registry lists packs but none is stored: nothing can serve the task yet.
  EXPECT_TRUE(std::holds_alternative<ServingNotReady>(open(requests, world, "digest", "qwen3.5:4b").error()));
  // A refused request uses up no number, so the first grant after these three would still be 0.
  EXPECT_EQ(requests.next_lease_number.load(), 0u);
}

TEST(ServingLease, AReleasedTaskFallsBackToTheNextCandidate) {
  struct Case {
    const char* name;
    bool best_has_adapter_file;
    // Names the entry left out of the v3 pack; nullopt stores a complete one.
    std::optional<std::string_view> best_pack_lacks;
    std::vector<std::string> warnings;
  };
  // Each row spoils version 3 in one way and leaves version 2 whole, so both must end at version
  // 2. A defective pack is passed over with a warning, while an adapter file that is simply not
  // stored is passed over silently.
  const std::vector<Case> cases = {
      {"best pack lacks an entry", true, "summary.intro",
       {"[serving] palisor-adapter:qwen3.5-4b-narrative-v3 not usable for summary_narrative: policy pack is missing "
        "required entry: summary.intro"}},
      {"best adapter file missing", false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServingWorld world;
    testing::ScopedCapture capture;
    world.put_base("qwen3.5:4b");
    if (c.best_has_adapter_file) world.put_adapter("palisor-tuned:qwen3.5-4b-narrative-v3");
    world.put_adapter("palisor-tuned:qwen3.5-4b-narrative-v2");
    world.put_pack(kNarrativeV3, pack_document(kNarrativeV3, c.best_pack_lacks));
    world.put_pack(kNarrativeV2, pack_document(kNarrativeV2));
    ServingRequests requests;
    auto grant = open(requests, world, "summary_narrative", "qwen3.5:4b");
    ASSERT_TRUE(grant) << serving_error_text(grant.error());
    EXPECT_EQ((*grant)["model"], "palisor-tuned:qwen3.5-4b-narrative-v2");
    EXPECT_EQ((*grant)["identity"].dump(),
              R"({"adapter_name":"palisor-adapter:qwen3.5-4b-narrative-v2","artifact_version":2,"serving_contract":9})");
    EXPECT_EQ(serving_warnings(capture), c.warnings);
    // The registry of requests is new in each round, so the lease just granted has id 0.
    auto lease = serving_lease_released(requests, "0");
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->pack->compatible_adapter, kNarrativeV2);
    // Unlike a plain lease, this one must point at the adapter's file, in addition to carrying the
    // pack that belongs to it.
    EXPECT_TRUE((*lease)->target.adapter_path.has_value());
  }
}

// The requested name joins a base with the fba adapter, but digest is served by the base alone. No
// adapter file is stored here, and the grant still succeeds and names qwen3.5:4b.
TEST(ServingLease, ACompositeForATaskWithoutScopeLeasesItsBase) {
  ServingWorld world;
  world.put_base("qwen3.5:4b");
  world.put_pack(kFba4b, pack_document(kFba4b));
  ServingRequests requests;
  auto grant = open(requests, world, "digest", "palisor-tuned:qwen3.5-4b-fba-v1");
  ASSERT_TRUE(grant) << serving_error_text(grant.error());
  EXPECT_EQ((*grant)["model"], "qwen3.5:4b");
  EXPECT_EQ((*grant)["identity"]["adapter_name"], nullptr);
}

TEST(ServingLease, AResetDuringResolutionStoresNothing) {
  ServingWorld world;
  world.put_base("qwen3.5:4b");
  world.put_pack(kFba4b, pack_document(kFba4b));
  ServingRequests requests;
  IoPorts io = world.io;
  // The original lookup is copied out before it is replaced; a wrapper that called io.env would
  // call itself without end.
  auto inner = io.env;
  // The models folder is looked up after the generation was read: a page load happens there.
  io.env = [&](std::string_view name) {
    reset_serving_requests(requests);
    return inner(name);
  };
  auto refused = open_serving_lease(requests, models::program_catalogue(), "digest", "qwen3.5:4b", io);
  EXPECT_EQ(std::get<std::string>(refused.error()), "AI serving request was invalidated during resolution");
  // The invalidated request took no number, so the reset was noticed before an id was handed out.
  EXPECT_EQ(requests.next_lease_number.load(), 0u);
}

// The registry's pack definition made for an adapter.
policy_pack::PolicyPackDef definition_for(std::string_view adapter) {
  for (const auto& pack : models::registry_policy_packs()) {
    if (pack.compatible_adapter == adapter) return pack;
  }
  // A name missing from the registry ends the test here instead of letting it go on with a wrong
  // definition.
  throw std::logic_error("no pack");
}

TEST(ReleasedPack, BadStoredPacksAreRemovedAndReadableOnesKept) {
  const std::string good = pack_document(kFba4b);
  const std::string corrupt = "The AI prompt pack was corrupt and has been removed; retry to re-download ";
  struct Case {
    const char* name;
    std::string bytes;
    // Passed in place of the default limit, so the boundary can be tried with a small pack.
    std::uint64_t cap;
    std::string error;  // empty: read and kept
  };
  // The cap is inclusive: a pack of exactly the cap's size is read, and with a cap one byte
  // smaller the same pack is refused and removed.
  const std::vector<Case> cases = {
      {"exactly the cap", good, good.size(), ""},
      {"one byte over the cap", good, good.size() - 1,
       corrupt + "(local blob " + std::to_string(good.size()) + " bytes exceeds max " +
           std::to_string(good.size() - 1) + ")"},
      {"not UTF-8", "{\"x\":\"\xff\"}", kMaxStoredPackBytes, corrupt + "(local blob is not valid UTF-8)"},
      {"contract 6", pack_document(kFba4b, std::nullopt, 6), kMaxStoredPackBytes,
       "The AI prompt pack was unreadable and has been removed; retry to re-download (policy pack contract_version 6 "
       "is not supported (this build implements 7))"},
      {"another adapter", pack_document(kFba9b), kMaxStoredPackBytes,
       "The AI prompt pack targeted palisor-adapter:qwen3.5-9b-fba-v1 but this build expects "
       "palisor-adapter:qwen3.5-4b-fba-v1; removed, retry to re-download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServingWorld world;
    // Every row is stored under the 4b name, whatever its bytes say. That is how the pack written
    // for the 9b adapter comes to be found where the 4b one is expected.
    const auto path = world.put_pack(kFba4b, c.bytes);
    auto read = read_released_pack(definition_for(kFba4b), world.io, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->compatible_adapter, kFba4b);
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
    // One check covers both outcomes: the file must remain exactly when no error is expected.
    EXPECT_EQ(std::filesystem::exists(path), c.error.empty());
  }
}

TEST(ReleasedPack, ASparseFileAboveTwoGibibytesIsRemovedUnread) {
  ServingWorld world;
  const auto path = world.put_pack(kFba4b, "");
  // Growing the empty file sets its length without writing data, so 2147483648 + 1 bytes need
  // hardly any disk space where the file system supports sparse files.
  std::filesystem::resize_file(path, kMaxStoredPackBytes + 1);
  auto read = read_released_pack(definition_for(kFba4b), world.io);
  EXPECT_EQ(read.error(),
            "The AI prompt pack was corrupt and has been removed; retry to re-download (local blob 2147483649 bytes "
            "exceeds max 2147483648)");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The second read finds nothing at the path and succeeds with an empty optional. Absence is thus
  // not an error, in contrast to a pack that was found and rejected.
  EXPECT_EQ(read_released_pack(definition_for(kFba4b), world.io).value(), std::nullopt) << "no file: no pack";
}

// What stands at the pack's name in place of the file a download writes (a link to a user's file,
// even one that reads as a corrupt pack) is neither read nor removed, and the read says so.
TEST(ReleasedPack, ALinkAtThePacksNameIsLeftUnreadWithAWarnLine) {
  ServingWorld world;
  testing::TempDir documents;
  const auto user_file = documents / "notes.txt";
  // The temporary stream closes at the end of the statement, so the text is on file before
  // anything reads it.
  std::ofstream(user_file) << "not a pack";
  const auto path = world.put_pack(kFba4b, "");
  // put_pack is used here for the path it returns; its file has to go first, since a symbolic link
  // cannot be created over an existing name.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(user_file, path);
  testing::ScopedCapture capture;
  auto read = read_released_pack(definition_for(kFba4b), world.io);
  const std::string left =
      path.string() + " is a symbolic link, not a file of the program's own: it is left where it is";
  EXPECT_EQ(read.error(), "Could not read the AI prompt pack (" + left + ")");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testing::read_file_text(user_file), "not a pack");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::serving_request"),
            std::vector<std::string>{left});
}

// A link to a user's file swapped in at the pack's name right after the read's first look there
// leads the read nowhere: the pack is read as it was opened, and the user's file is neither read
// nor removed.
TEST(ReleasedPack, ALinkSwappedInAfterTheLookIsNotFollowed) {
  ServingWorld world;
  testing::TempDir documents;
  const auto user_file = documents / "thesis.odt";
  std::ofstream(user_file) << "chapter one";
  const auto path = world.put_pack(kFba4b, pack_document(kFba4b));
  testing::SwapAfterLook files(path, user_file);
  const IoPorts io{files, world.io.clock, world.io.env};
  testing::ScopedCapture capture;
  auto read = read_released_pack(definition_for(kFba4b), io);
  // Without this check the test could pass with no swap having taken place, and would then prove
  // nothing about links.
  ASSERT_TRUE(files.swapped());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->compatible_adapter, kFba4b);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testing::read_file_text(user_file), "chapter one");
  // A link that stands there from the start gives an error and a warning; one that appears after
  // the look gives neither, because the read succeeds.
  EXPECT_TRUE(capture.sink().messages(logging::Level::Warn, "palisor_lib::serving_request").empty());
}

TEST(ReleasedPack, APackLackingAnEntryIsPassedOverButKept) {
  ServingWorld world;
  testing::ScopedCapture capture;
  const auto lacking = world.put_pack(kFba4b, pack_document(kFba4b, "digest.system"));
  world.put_pack(kFba9b, pack_document(kFba9b));
  const auto& registry = models::program_catalogue().registry();
  // Both packs can serve digest and have equal versions, so the 4b pack is tried first by registry
  // order, fails on the missing entry, and the 9b pack is taken.
  auto pack = select_released_pack("digest", registry.adapters, registry.policy_packs, world.io);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->compatible_adapter, kFba9b) << "equal versions are tried in registry order";
  EXPECT_EQ(serving_warnings(capture),
            (std::vector<std::string>{"[serving] pack palisor-policy-pack:qwen3.5-4b-fba-v1 unusable: policy pack is "
                                      "missing required entry: digest.system"}));
  // A pack lacking an entry is still readable, so it stays on disk, unlike the corrupt or
  // mismatched packs that a read removes.
  EXPECT_TRUE(std::filesystem::exists(lacking));
}

TEST(ReleasedPack, PromptCommandsWithoutALease) {
  ServingRequests requests;
  const auto& adapters = models::program_catalogue().registry().adapters;
  EXPECT_EQ(require_serving_task(requests, std::nullopt, "summary_narrative", adapters).error(),
            "A serving request is required for this released task");
  EXPECT_EQ(require_serving_task(requests, std::nullopt, "digest", adapters).value(), nullptr);
  // The need for a lease follows from the adapters passed in, not from the task's name. With the
  // fba adapters alone, summary_narrative is no longer a released task and gets a null pack
  // instead of a refusal.
  std::vector<models::AdapterDef> fba_only;
  for (const auto& a : adapters) {
    if (a.scope == "fba") fba_only.push_back(a);
  }
  EXPECT_EQ(require_serving_task(requests, std::nullopt, "summary_narrative", fba_only).value(), nullptr);
  EXPECT_EQ(require_serving_request_for_pack().error(),
            "A serving request is required to resolve a released prompt pack");
  // With both lists empty there is no released pack to protect, so the call that was refused above
  // succeeds.
  EXPECT_TRUE(require_serving_request_for_pack({}, {}));
}

}  // namespace
}  // namespace palisor
