// The adapter registry: the shipped document and the catalogue it makes, every check of a load
// with its exact text, the reader's faults, and the composite entry check on its own.
#include "models/adapter_registry.hpp"

#include "core/panic.hpp"
#include "models/builtin_catalogue.hpp"
#include "models/model_catalogue.hpp"
#include "models/registry_text.hpp"
#include "models_world.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace palisor::models {
namespace {

using testing::shipped_document;

// These three name entry 0 of the shipped document's adapters, composites and policy packs. The
// load cases below edit by index, while their expected texts spell the names out, so reordering
// the shipped document breaks the cases even when each check still works.
constexpr const char* kA0 = "palisor-adapter:qwen3.5-4b-fba-v1";
constexpr const char* kC0 = "palisor-tuned:qwen3.5-4b-fba-v1";
constexpr const char* kP0 = "palisor-policy-pack:qwen3.5-4b-fba-v1";

// The catalogue lists the bases first and then the composites in the document's order: 2 bases and
// 5 composites make the 7 names. Each adapter has exactly one composite per arm, which is why 5
// adapters are expected as well.
TEST(ModelCatalogue, ShippedRegistryMakesSevenEntriesInOrder) {
  std::vector<std::string> names;
  for (const ModelEntry& entry : model_catalogue()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"qwen3.5:4b", "qwen3.5:9b", "palisor-tuned:qwen3.5-4b-fba-v1",
                                             "palisor-tuned:qwen3.5-9b-fba-v1", "palisor-tuned:qwen3.5-4b-narrative-v3",
                                             "palisor-tuned:qwen3.5-4b-narrative-v2",
                                             "palisor-tuned:qwen3.5-9b-narrative-v2"}));
  EXPECT_EQ(registry_adapters().size(), 5u);
  EXPECT_EQ(registry_policy_packs().at(2).name, "palisor-policy-pack:qwen3.5-4b-narrative-v3");
  // The comparison is against the whole entry, so a lookup that finds nothing fails here too. The
  // next line pins that names are matched with their case: the same name in capitals finds no
  // model.
  EXPECT_EQ(find_catalogue_model("qwen3.5:4b"), builtin_model_catalogue().front());
  EXPECT_FALSE(find_catalogue_model("QWEN3.5:4B"));

  // A composite is its base with its own name, adapter and runtime, and no base artefact.
  auto composite = find_catalogue_model("palisor-tuned:qwen3.5-9b-narrative-v2");
  ASSERT_TRUE(composite);
  // The expected entry starts as a copy of the second base, and only the fields named below are
  // changed. Since whole entries are compared, a new ModelEntry field that a composite should not
  // inherit has to be reset here as well.
  ModelEntry expected = builtin_model_catalogue().at(1);
  expected.name = "palisor-tuned:qwen3.5-9b-narrative-v2";
  expected.adapter = "palisor-adapter:qwen3.5-9b-narrative-v2";
  expected.size_bytes.reset();
  expected.gguf_file.reset();
  expected.download_url.reset();
  expected.mirror_url.reset();
  expected.sha256_hash.reset();
  EXPECT_EQ(*composite, expected);
  EXPECT_EQ(composite->template_name, "chatml");
}

TEST(ModelCatalogue, ShippedDocumentIsKeptByteForByte) {
  const std::string_view text = embedded_registry_text();
  // The search text holds carriage returns, so it is found only if the embedded document kept its
  // CRLF line ends. A build step or an editor that normalises them makes this fail.
  EXPECT_NE(text.find("\r\n  \"adapters\": [\r\n"), std::string_view::npos);
  // Only the end of the path is compared, which leaves the folders before it free to differ
  // between checkouts.
  EXPECT_TRUE(registry_source_path().ends_with("/desktop/registry/adapter_registry.json"));
}

// One edit of a valid document and the exact outcome of loading it. An edit may touch the
// document, the base list or both, because several checks compare an adapter with its base.
struct LoadCase {
  const char* name;
  std::function<void(OrderedJson&, std::vector<ModelEntry>&)> change;
  std::string expected;  // empty: the document loads
};

// Both helpers return references into the document, so an assignment through them changes what is
// loaded. Such a reference must not be kept across a push_back on the same array, which can move
// the elements.
OrderedJson& adapter(OrderedJson& doc, int i) { return doc["adapters"][i]; }
OrderedJson& arm(OrderedJson& doc, int i) { return doc["adapters"][i]["gguf"]; }

// A fourth narrative generation on the 4B base, with its composite and pack.
void add_narrative_v4(OrderedJson& doc) {
  // This has to be a copy: through a reference, the edits below would rename the existing
  // generation instead of adding one.
  OrderedJson extra = adapter(doc, 2);
  extra["name"] = "palisor-adapter:qwen3.5-4b-narrative-v4";
  // The copied entry has version 3. A new number keeps two generations from sharing one version,
  // so the count of generations is the only rule broken.
  extra["gguf"]["artifact_version"] = 4;
  doc["adapters"].push_back(extra);
  // Without its own composite and pack the new adapter would break the "exactly one required"
  // rules, and the case could end with one of those messages instead of the one about 3
  // generations.
  doc["composites"].push_back(
      {{"name", "palisor-tuned:qwen3.5-4b-narrative-v4"}, {"adapter", extra["name"]}, {"runtime", "llama_cpp"}});
  OrderedJson pack = doc["policy_packs"][2];
  pack["name"] = "palisor-policy-pack:qwen3.5-4b-narrative-v4";
  pack["compatible_adapter"] = extra["name"];
  doc["policy_packs"].push_back(pack);
}

// A well-formed digest of 64 lower-case hexadecimal digits, so the reader accepts it and the load
// gets as far as comparing it with the base's hash. The "digest not hex" case below uses 'G' to be
// stopped by the reader instead.
const std::string kOtherHex(64, 'a');

// A load reports a single fault, so where an edit breaks more than one rule the expected text also
// fixes which check comes first. Cases with an empty text mark the allowed side of a rule, such as
// generations 1 and 3, which need not be consecutive.
const LoadCase kLoadCases[] = {
    {"shipped", [](OrderedJson&, std::vector<ModelEntry>&) {}, ""},
    {"schema", [](OrderedJson& d, auto&) { d["schema_version"] = 2; }, "schema_version 2 (this build reads 1)"},
    {"base is composite", [](OrderedJson&, auto& b) { b[1].adapter = "x"; }, "base list holds composite qwen3.5:9b"},
    {"base file name", [](OrderedJson&, auto& b) { b[0].gguf_file = "../x.gguf"; },
     "base qwen3.5:4b: gguf_file ../x.gguf is not a plain file name"},
    {"adapter twice", [](OrderedJson& d, auto&) { adapter(d, 3)["name"] = kA0; },
     "duplicate adapter name palisor-adapter:qwen3.5-4b-fba-v1"},
    {"pack twice", [](OrderedJson& d, auto&) { d["policy_packs"][4]["name"] = kP0; },
     "duplicate policy pack name palisor-policy-pack:qwen3.5-4b-fba-v1"},
    {"composite named like a base", [](OrderedJson& d, auto&) { d["composites"][0]["name"] = "qwen3.5:9b"; },
     "duplicate model name qwen3.5:9b"},
    {"no arm, contract checked later",
     [](OrderedJson& d, auto&) {
       // Two faults at once: no arm is left and the contract is wrong. The contract alone gives
       // the "declares serving_contract 8" message of a later case, so getting the arm message
       // here proves that arms are checked first.
       adapter(d, 0)["gguf"] = nullptr;
       adapter(d, 0)["serving_contract"] = 8;
     },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1 has no runtime arm"},
    {"unknown base", [](OrderedJson& d, auto&) { arm(d, 0)["base_model"] = "qwen3.5:2b"; },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: unknown base model qwen3.5:2b"},
    {"mlx arm on a llama.cpp base", [](OrderedJson& d, auto&) { adapter(d, 0)["mlx"] = arm(d, 0); },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: runtime mismatch — arm expects Mlx but base qwen3.5:4b is LlamaCpp"},
    {"base pins no hash", [](OrderedJson&, auto& b) { b[0].sha256_hash.reset(); },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: base qwen3.5:4b pins no sha256_hash"},
    {"other base hash", [](OrderedJson& d, auto&) { arm(d, 0)["base_identity"]["GgufSha256"] = kOtherHex; },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: base hash mismatch for qwen3.5:4b — adapter was built against a "
     "different base artifact"},
    {"base pins no revision", [](OrderedJson& d, auto&) { arm(d, 0)["base_identity"] = {{"MlxRevision", "r1"}}; },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: base qwen3.5:4b pins no mlx_revision"},
    {"other revision",
     [](OrderedJson& d, auto& b) {
       // The kind of pin in base_identity selects the base field it is compared with. With an
       // MlxRevision pin the base must have an mlx_revision: none gives the "pins no" message of
       // the case above, while r2 against r1 gives the mismatch.
       arm(d, 0)["base_identity"] = {{"MlxRevision", "r1"}};
       b[0].mlx_revision = "r2";
     },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: revision mismatch for qwen3.5:4b — adapter was built against a "
     "different base revision"},
    {"contract 8", [](OrderedJson& d, auto&) { adapter(d, 0)["serving_contract"] = 8; },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1 declares serving_contract 8, this build serves 9"},
    {"artifact version 0", [](OrderedJson& d, auto&) { arm(d, 0)["artifact_version"] = 0; },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: artifact_version must be >= 1 (it is the rollback pin)"},
    {"artifact file name ..", [](OrderedJson& d, auto&) { arm(d, 0)["artifact"]["url"] = "https://m.invalid/a/.."; },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: artifact URL https://m.invalid/a/.. does not end in a plain file name"},
    {"composite of no adapter", [](OrderedJson& d, auto&) { d["composites"][0]["adapter"] = "nope"; },
     "composite palisor-tuned:qwen3.5-4b-fba-v1: unknown adapter nope"},
    {"composite without its arm", [](OrderedJson& d, auto&) { d["composites"][0]["runtime"] = "mlx"; },
     "composite palisor-tuned:qwen3.5-4b-fba-v1: adapter palisor-adapter:qwen3.5-4b-fba-v1 has no Mlx arm"},
    {"prefix with a colon only", [](OrderedJson& d, auto&) { d["composites"][0]["name"] = "tuned:qwen3.5-4b-fba-v1"; },
     "composite tuned:qwen3.5-4b-fba-v1 must use a palisor-tuned* name (prefix drives UI grouping)"},
    {"prefix with a dash", [](OrderedJson& d, auto&) { d["composites"][0]["name"] = "palisor-tuned-qwen3.5-4b-fba-v1"; },
     ""},
    {"composite folder name", [](OrderedJson& d, auto&) { d["composites"][0]["name"] = "palisor-tuned:a/b"; },
     "composite palisor-tuned:a/b does not make a plain folder name"},
    {"no composites", [](OrderedJson& d, auto&) { d["composites"] = OrderedJson::array(); },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: 0 LlamaCpp composites (exactly one required)"},
    {"two composites of one arm",
     [](OrderedJson& d, auto&) {
       // The name is new and has the required prefix, so neither the duplicate check nor the
       // prefix check can answer first. The shipped composite of this adapter and this one make
       // the 2 in the message.
       d["composites"].push_back({{"name", "palisor-tuned:extra"}, {"adapter", kA0}, {"runtime", "llama_cpp"}});
     },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: 2 LlamaCpp composites (exactly one required)"},
    {"adapter without a pack",
     [](OrderedJson& d, auto&) { d["policy_packs"][0]["compatible_adapter"] = "palisor-adapter:qwen3.5-9b-fba-v1"; },
     "adapter palisor-adapter:qwen3.5-4b-fba-v1: 0 policy packs name it as compatible_adapter (exactly one required)"},
    {"pack of an unregistered adapter",
     [](OrderedJson& d, auto&) {
       // The pack is added next to the shipped ones rather than replacing one, so every registered
       // adapter still has its single pack and only the ghost's reference is wrong.
       OrderedJson pack = d["policy_packs"][0];
       pack["name"] = "palisor-policy-pack:ghost";
       pack["compatible_adapter"] = "palisor-adapter:ghost";
       d["policy_packs"].push_back(pack);
     },
     "policy pack palisor-policy-pack:ghost: compatible_adapter palisor-adapter:ghost is not registered"},
    {"pack of an unregistered adapter, no adapters",
     [](OrderedJson& d, auto&) {
       // With no adapters at all, a check that merely walked the adapters would have nothing to
       // visit. This case makes sure the packs are checked in their own right.
       OrderedJson pack = d["policy_packs"][0];
       pack["compatible_adapter"] = "palisor-adapter:ghost";
       d["adapters"] = OrderedJson::array();
       // The composites have to go together with the adapters, otherwise they would name
       // unregistered adapters and fail the load with a different message.
       d["composites"] = OrderedJson::array();
       d["policy_packs"] = OrderedJson::array({pack});
     },
     "policy pack palisor-policy-pack:qwen3.5-4b-fba-v1: compatible_adapter palisor-adapter:ghost is not registered"},
    {"pack URL ends in a slash", [](OrderedJson& d, auto&) { d["policy_packs"][0]["url"] = "https://m.invalid/p/"; },
     "policy pack palisor-policy-pack:qwen3.5-4b-fba-v1 has a malformed .pack URL"},
    {"pack URL of another kind", [](OrderedJson& d, auto&) { d["policy_packs"][0]["url"] = "https://m.invalid/p.pac"; },
     "policy pack palisor-policy-pack:qwen3.5-4b-fba-v1 has a malformed .pack URL"},
    {"pack URL in capitals", [](OrderedJson& d, auto&) { d["policy_packs"][0]["url"] = "https://m.invalid/PACK.PACK"; },
     ""},
    {"pack version 0", [](OrderedJson& d, auto&) { d["policy_packs"][0]["artifact_version"] = 0; },
     "policy pack palisor-policy-pack:qwen3.5-4b-fba-v1: artifact_version must be >= 1 (it is the rollback pin)"},
    {"pack folder name", [](OrderedJson& d, auto&) { d["policy_packs"][0]["name"] = ".."; },
     "policy pack .. does not make a plain folder name"},
    {"two generations at one version", [](OrderedJson& d, auto&) { arm(d, 3)["artifact_version"] = 3; },
     "scope narrative on base qwen3.5:4b registers two generations at one artifact_version"},
    {"generations 1 and 3", [](OrderedJson& d, auto&) { arm(d, 3)["artifact_version"] = 1; }, ""},
    {"three generations", [](OrderedJson& d, auto&) { add_narrative_v4(d); },
     "scope narrative on base qwen3.5:4b registers 3 generations (max 2: N + N-1)"},
    // The reader's faults.
    {"unknown member", [](OrderedJson& d, auto&) { arm(d, 1)["extra"] = 1; },
     "not a registry file: unknown field `extra`, expected one of `base_model`, `base_identity`, `artifact`, "
     "`artifact_version`"},
    {"missing member", [](OrderedJson& d, auto&) { adapter(d, 4).erase("serving_contract"); },
     "not a registry file: missing field `serving_contract`"},
    {"mlx arm left out", [](OrderedJson& d, auto&) { adapter(d, 0).erase("mlx"); }, ""},
    {"unknown runtime", [](OrderedJson& d, auto&) { d["composites"][2]["runtime"] = "onnx"; },
     "not a registry file: unknown variant `onnx`, expected `llama_cpp` or `mlx`"},
    {"unknown pin", [](OrderedJson& d, auto&) { arm(d, 0)["base_identity"] = {{"Sha1", "x"}}; },
     "not a registry file: unknown variant `Sha1`, expected `GgufSha256` or `MlxRevision`"},
    {"digest not hex", [](OrderedJson& d, auto&) { arm(d, 0)["artifact"]["sha256"] = std::string(64, 'G'); },
     "not a registry file: invalid value: string \"" + std::string(64, 'G') +
         "\", expected 64 lower-case hexadecimal digits"},
    {"unknown pack member", [](OrderedJson& d, auto&) { d["policy_packs"][1]["zz"] = true; },
     "not a registry file: unknown field `zz`, expected one of `name`, `url`, `sha256`, `bytes`, `artifact_version`, "
     "`compatible_adapter`"},
};

TEST(AdapterRegistryLoad, EachCheckFailsWithItsText) {
  for (const LoadCase& c : kLoadCases) {
    // Document and bases are made anew for each case, so an edit never leaks into the next one.
    OrderedJson doc = shipped_document();
    std::vector<ModelEntry> bases = builtin_model_catalogue();
    c.change(doc, bases);
    // The load gets the bases after the edit, the same list the change function received.
    auto loaded = load_adapter_registry(write_json(doc), bases);
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is the one time there
      // is an error to read. Reading error() from a successful load outside the macro would not be
      // allowed.
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error();
    } else {
      // This must stop the test rather than go on, since the next line reads an error that a
      // successful load does not have. The price is that the cases after it are not run.
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error(), c.expected) << c.name;
    }
  }
}

TEST(AdapterRegistryLoad, TextFaultsAreNamedByTheReader) {
  const std::string shipped(embedded_registry_text());
  const auto bases = builtin_model_catalogue();

  std::string repeated = shipped;
  repeated.replace(repeated.find("\"scope\": \"fba\","), 14, "\"scope\": \"fba\", \"scope\": \"fba\",");
  EXPECT_EQ(load_adapter_registry(repeated, bases).error(), "not a registry file: duplicate field `scope`");

  auto trailing = load_adapter_registry(shipped + "x", bases);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("not a registry file: invalid JSON at line 170, column 1: syntax error"))
      << trailing.error();

  // Valid JSON of the wrong shape: the fault is the type of the root, not the syntax.
  EXPECT_EQ(load_adapter_registry("[]", bases).error(),
            "not a registry file: invalid type: sequence, expected struct RegistryFile");
}

TEST(AdapterRegistryChecks, CompositeEntryRulesBeyondTheDocument) {
  const ModelCatalogue& catalogue = program_catalogue();
  const auto& adapters = catalogue.registry().adapters;
  // A copy of a valid composite. Each block below changes one thing in a further copy, or in what
  // it is checked against, so each message has one cause.
  const ModelEntry composite = *catalogue.find(kC0);
  EXPECT_TRUE(validate_composite_entry(catalogue.bases()[0], adapters, catalogue.entries()));  // no adapter: passes

  ModelEntry with_file = composite;
  with_file.gguf_file = "x.gguf";
  EXPECT_EQ(validate_composite_entry(with_file, adapters, catalogue.entries()).error(),
            "composite palisor-tuned:qwen3.5-4b-fba-v1 must carry no base artifact (gguf_file/mlx_repo/download_url)");

  ModelEntry other_template = composite;
  // A composite takes its template from its base, here chatml, so any other template means the
  // entry was not built from that base.
  other_template.template_name = "llama3";
  EXPECT_EQ(validate_composite_entry(other_template, adapters, catalogue.entries()).error(),
            "composite palisor-tuned:qwen3.5-4b-fba-v1: template llama3 differs from base qwen3.5:4b template chatml");

  std::vector<ModelEntry> models = catalogue.entries();
  // Entry 0 is qwen3.5:4b, the base this composite's adapter names. Giving it an adapter makes it
  // a composite itself, and a composite may not stand on another. The value "x" need not be a
  // registered adapter.
  models[0].adapter = "x";
  EXPECT_EQ(validate_composite_entry(composite, adapters, models).error(),
            "composite palisor-tuned:qwen3.5-4b-fba-v1: base qwen3.5:4b must not itself be composite");

  std::vector<AdapterDef> with_mlx = adapters;
  // The adapter needs an Mlx arm for this case. Without one the check would have no arm to follow
  // to the base, and the runtimes could not be compared.
  with_mlx[0].mlx = with_mlx[0].gguf;
  ModelEntry on_mlx = composite;
  on_mlx.runtime = SidecarRuntime::Mlx;
  EXPECT_EQ(validate_composite_entry(on_mlx, with_mlx, catalogue.entries()).error(),
            "composite palisor-tuned:qwen3.5-4b-fba-v1: runtime Mlx differs from base qwen3.5:4b runtime LlamaCpp");
  // This call takes only the adapter, so it is judged against the program's own catalogue, and it
  // rejects the same mismatch from the adapter's side.
  EXPECT_EQ(validate_adapter_against_catalogue(with_mlx[0]).error(),
            "adapter palisor-adapter:qwen3.5-4b-fba-v1: runtime mismatch — arm expects Mlx but base qwen3.5:4b is "
            "LlamaCpp");
  EXPECT_TRUE(validated_composite(composite, adapters));
}

TEST(CatalogueCell, AFailedLoadIsFatalForEveryLaterUseAndRunsOnce) {
  int loads = 0;
  // The first argument is the label that opens the fatal message. The loader counts its runs and
  // fails because an empty object has no schema_version.
  CatalogueCell cell("src/registry/adapter_registry.json", [&loads] {
    ++loads;
    return ModelCatalogue::load("{}", builtin_model_catalogue());
  });
  // The second round shows that the failure is kept: it must raise the same message, while the
  // counter below stays at 1.
  for (int i = 0; i < 2; ++i) {
    try {
      cell.get();
      ADD_FAILURE() << "a failed load served a catalogue";
    } catch (const Panic& panic) {
      EXPECT_EQ(panic.message(),
                "src/registry/adapter_registry.json is invalid: not a registry file: missing field `schema_version`");
    }
  }
  EXPECT_EQ(loads, 1);

  CatalogueCell good("unused", [&loads] {
    ++loads;
    return ModelCatalogue::load(embedded_registry_text(), builtin_model_catalogue());
  });
  // Equal addresses mean that both calls return the same catalogue object, not equal copies. The
  // label is "unused" because it would appear only in a failure.
  EXPECT_EQ(&good.get(), &good.get());
  // One run from the failed cell and one from this one, although get() was called twice on each.
  EXPECT_EQ(loads, 2);
}

// The program's own catalogue is loaded once per process, so these run in a fresh child process.
TEST(ProgramCatalogueDeathTest, InstalledSourcesAreUsedUntilTheFirstUse) {
  // In this style the child starts the test binary again and runs only this test, so no catalogue
  // is loaded yet. A plain fork would inherit whatever earlier tests had loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if every step holds. Dropping one of the 2 bases and all
  // composites leaves 1 entry, which shows the installed sources are in use. That read is the
  // first use, so the second install must be refused.
  EXPECT_EXIT(
      {
        std::vector<ModelEntry> bases = builtin_model_catalogue();
        bases.pop_back();
        OrderedJson doc = shipped_document();
        doc["adapters"] = OrderedJson::array();
        doc["composites"] = OrderedJson::array();
        doc["policy_packs"] = OrderedJson::array();
        bool ok = install_model_sources(bases, write_json(doc));
        ok = ok && model_catalogue().size() == 1 && registry_adapters().empty();
        ok = ok && !install_model_sources(builtin_model_catalogue(), std::string(embedded_registry_text()));
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProgramCatalogueDeathTest, AnInvalidDocumentIsFatalAtEveryAccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer of the install is not looked at: the fault has to surface at the accesses. The
  // message opens with the registry's source path even though the text was installed at run time.
  EXPECT_EXIT(
      {
        OrderedJson doc = shipped_document();
        doc["schema_version"] = 2;
        install_model_sources(builtin_model_catalogue(), write_json(doc));
        const std::string expected =
            std::string(registry_source_path()) + " is invalid: schema_version 2 (this build reads 1)";
        int fatal = 0;
        for (int i = 0; i < 2; ++i) {
          try {
            (void)registry_adapters();
          } catch (const Panic& panic) {
            // Only a panic with the exact text counts. An access that returns normally or words
            // its message differently leaves the sum below 2, and the child exits with 1.
            fatal += panic.message() == expected ? 1 : 0;
          }
        }
        std::exit(fatal == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace palisor::models
