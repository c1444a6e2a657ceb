// Reading the adapter registry's "policy_packs" list: whole records in document order, and the
// first fault of a faulty list.
#include "policy_pack/policy_pack_def.hpp"

#include <gtest/gtest.h>

namespace palisor::policy_pack {
namespace {

// Builds one valid record that the tests copy and then damage in a single place, so a reported
// fault comes from that change alone. The digest is 16 + 48 = 64 lower-case hexadecimal digits,
// the exact length the reader demands. The byte count 5000000000 is above 4294967295, so it would
// not survive being read into 32 bits.
Json def_json() {
  return Json{{"name", "pack-a"}, {"url", "https://example.invalid/a.json"}, {"sha256", "0123456789abcdef" + std::string(48, 'f')},
              {"bytes", 5000000000ULL}, {"artifact_version", 2}, {"compatible_adapter", "adapter-a"}};
}

TEST(PolicyPackDef, AListReadsInDocumentOrder) {
  Json second = def_json();
  second["name"] = "pack-b";
  // Zero is an accepted byte count, and 4294967295 below is the largest value an unsigned 32-bit
  // version can hold; one more is refused in the fault table.
  second["bytes"] = 0;
  second["artifact_version"] = 4294967295ULL;
  auto defs = deserialize_policy_pack_def(Json::array({def_json(), second}).dump());
  ASSERT_TRUE(defs) << defs.error();
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ(defs->at(0), (PolicyPackDef{"pack-a", "https://example.invalid/a.json", "0123456789abcdef" + std::string(48, 'f'),
                                        5000000000ULL, 2, "adapter-a"}));
  EXPECT_EQ(defs->at(1).name, "pack-b");
  EXPECT_EQ(defs->at(1).artifact_version, 4294967295u);
  EXPECT_TRUE(deserialize_policy_pack_def("[]")->empty());
}

TEST(PolicyPackDef, FaultsAreReported) {
  // Sets one member, replacing it or adding an unknown one, in the second of two records. A valid
  // first record must therefore not end the checking early.
  const auto with = [](const char* key, Json value) {
    Json def = def_json();
    def[key] = std::move(value);
    return Json::array({def_json(), def});
  };
  // Removes members from a lone record. When several are missing, the fault names the earliest in
  // the order name, url, sha256, bytes, artifact_version, compatible_adapter: with
  // compatible_adapter, bytes and url gone it is `url`.
  const auto without = [](std::initializer_list<const char*> keys) {
    Json def = def_json();
    for (const auto* key : keys) def.erase(key);
    return Json::array({def});
  };
  // Messages are compared whole. A number of the right kind but out of range is an "invalid value"
  // (-1, or 4294967296 for u32), while another JSON kind is an "invalid type"; 1.0 counts as
  // floating point even though it is whole.
  const struct {
    Json value;
    std::string message;
  } cases[] = {
      {Json::object(), "invalid type: map, expected a sequence"},
      {Json(nullptr), "invalid type: null, expected a sequence"},
      {Json::array({def_json(), 3}), "invalid type: integer `3`, expected struct PolicyPackDef"},
      {with("extra", 1), "unknown field `extra`, expected one of `name`, `url`, `sha256`, `bytes`, `artifact_version`, "
                         "`compatible_adapter`"},
      {with("bytes", -1), "invalid value: integer `-1`, expected u64"},
      {with("bytes", 1.0), "invalid type: floating point `1.0`, expected u64"},
      {with("artifact_version", -1), "invalid value: integer `-1`, expected u32"},
      {with("artifact_version", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
      {with("url", nullptr), "invalid type: null, expected a string"},
      {with("sha256", std::string(64, 'A')),
       "invalid value: string \"" + std::string(64, 'A') + "\", expected 64 lower-case hexadecimal digits"},
      {with("sha256", std::string(63, 'a')),
       "invalid value: string \"" + std::string(63, 'a') + "\", expected 64 lower-case hexadecimal digits"},
      {with("sha256", std::string(63, 'a') + "g"),
       "invalid value: string \"" + std::string(63, 'a') + "g\", expected 64 lower-case hexadecimal digits"},
      {with("sha256", 5), "invalid type: integer `5`, expected a string"},
      {without({"compatible_adapter", "bytes", "url"}), "missing field `url`"},
      {without({"compatible_adapter", "artifact_version"}), "missing field `artifact_version`"},
      {Json::array({Json::object()}), "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto defs = deserialize_policy_pack_def(c.value.dump());
    // Stops at the first wrongly accepted value, because reading the error of a successful result
    // is not allowed.
    ASSERT_FALSE(defs) << c.value.dump();
    EXPECT_EQ(defs.error(), c.message) << c.value.dump();
  }
}

// Members are judged in the order the text gives them, not in the order of their names.
TEST(PolicyPackDef, TheFirstFaultInDocumentOrderIsReported) {
  const std::string valid = def_json().dump();
  // Putting `{"name":"b",` in front of this tail yields a record that names itself twice and is
  // otherwise complete.
  const std::string rest = valid.substr(1);  // the members of a valid element and its closing brace
  // These inputs are raw text because a Json object keeps one value per key and so cannot hold a
  // duplicate. In the second duplicate-free row the null url wins over the later bytes fault.
  // `{"name":"a","name":7}` reports the duplicate, not the wrong type of 7, and the last row
  // reports its unknown field although the text breaks off right after it.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"([{"extra":1,"bytes":-1}])",
       "unknown field `extra`, expected one of `name`, `url`, `sha256`, `bytes`, `artifact_version`, `compatible_adapter`"},
      {R"([{"url":null,"bytes":-1}])", "invalid type: null, expected a string"},
      {R"([{"name":"a","name":7}])", "duplicate field `name`"},
      {"[" + valid + R"(,{"name":"b",)" + rest + "]", "duplicate field `name`"},
      {R"([{"bytes":[1]}])", "invalid type: sequence, expected u64"},
      {R"([{"unknown":1,)", "unknown field `unknown`, expected one of `name`, `url`, `sha256`, `bytes`, "
                            "`artifact_version`, `compatible_adapter`"},
  };
  for (const auto& c : cases) {
    auto defs = deserialize_policy_pack_def(c.text);
    ASSERT_FALSE(defs) << c.text;
    EXPECT_EQ(defs.error(), c.message) << c.text;
  }
  auto broken = deserialize_policy_pack_def("[\n" + valid + ",\n{\"name\" 1}]");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().ends_with(" at line 3, column 9")) << broken.error();
  // A complete list followed by more text is refused as well.
  EXPECT_FALSE(deserialize_policy_pack_def("[] []"));
}

}  // namespace
}  // namespace palisor::policy_pack
