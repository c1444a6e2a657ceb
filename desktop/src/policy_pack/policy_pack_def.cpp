/*
 * Reads a JSON list of pack records in one pass over parser events, without building a document
 * tree first. DefListReader follows its place by depth_: key() picks the field, scalar() judges
 * and stores the value, and close() checks that the element is complete before adding it to defs_.
 * The first handler that answers false ends the parse and leaves its message in error_, so a
 * failed parse hands out no partial list.
 */
#include "policy_pack/policy_pack_def.hpp"

#include "core/json.hpp"
#include "core/json_sax_events.hpp"
#include "core/value_read.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace palisor::policy_pack {
namespace {

// The position here is also the case number in read_field and the slot in seen_, so a reorder must
// change that switch as well. It also decides which of several absent members is reported.
constexpr std::array<std::string_view, 6> kFields = {"name",  "url",           "sha256",
                                                     "bytes", "artifact_version", "compatible_adapter"};
constexpr std::string_view kExpectedFields =
    "one of `name`, `url`, `sha256`, `bytes`, `artifact_version`, `compatible_adapter`";

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Stores one member's value in its field, or answers the reader message.
std::expected<void, std::string> read_field(std::size_t field, const Json& v, PolicyPackDef& def) {
  const auto take_text = [&](std::string& out) -> std::expected<void, std::string> {
    auto text = value_read::text(v);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
  };
  // Index 5 falls to the default. A seventh name in kFields would land there too and overwrite
  // compatible_adapter unless it gets a case of its own.
  switch (field) {
    case 0: return take_text(def.name);
    case 1: return take_text(def.url);
    case 2: {
      auto text = value_read::text(v);
      if (!text) return std::unexpected(std::move(text.error()));
      // Checked before the move, so def.sha256 only ever receives a well-formed digest and the
      // message can still describe the value.
      if (!is_sha256_hex(*text)) {
        return std::unexpected("invalid value: " + value_read::describe(v) + ", expected 64 lower-case hexadecimal digits");
      }
      def.sha256 = std::move(*text);
      return {};
    }
    case 3: {
      auto bytes = value_read::u64(v);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      def.bytes = *bytes;
      return {};
    }
    case 4: {
      auto version = value_read::u32(v);
      if (!version) return std::unexpected(std::move(version.error()));
      def.artifact_version = *version;
      return {};
    }
    default: return take_text(def.compatible_adapter);
  }
}

// Walks the list's text: depth 0 is the list, depth 1 its elements, depth 2 their members. Each
// member is judged when it is met, so the first fault in document order is the one reported.
class DefListReader : public JsonSaxEvents<DefListReader> {
 public:
  explicit DefListReader(std::string_view text) : text_(text) {}

  bool key(string_t& name) {
    std::size_t field = 0;
    while (field < kFields.size() && kFields[field] != name) ++field;
    if (field == kFields.size()) return fail("unknown field `" + name + "`, expected " + std::string(kExpectedFields));
    if (seen_[field]) return fail("duplicate field `" + name + "`");
    seen_[field] = true;
    pending_ = field;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The parser counts characters read, so the last one read lies at position - 1. The test for 0
    // keeps the unsigned subtraction from wrapping.
    error_ = json_syntax_reason(ex) + " at " + json_text_location(text_, position > 0 ? position - 1 : 0);
    return false;
  }

  std::string take_error() { return error_.empty() ? std::string("unreadable policy_packs list") : std::move(error_); }
  std::vector<PolicyPackDef> take_defs() { return std::move(defs_); }

 private:
  friend class JsonSaxEvents<DefListReader>;

  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  // A value met where the reader stands; containers arrive here with their empty value. Every
  // member takes a scalar, so nothing deeper than a member's value is ever opened.
  bool scalar(const Json& v) {
    // depth_ is still that of the enclosing container here. In [{"name":"a"}] the array is judged
    // at 0, the object at 1 and the text at 2.
    switch (depth_) {
      case 0: return v.is_array() ? true : fail(value_read::invalid_type(v, "a sequence"));
      case 1:
        if (!v.is_object()) return fail(value_read::invalid_type(v, "struct PolicyPackDef"));
        def_ = PolicyPackDef{};
        // Without this reset, the second element's first member would be refused as a duplicate.
        seen_ = {};
        return true;
      default:
        if (auto read = read_field(pending_, v, def_); !read) return fail(std::move(read.error()));
        return true;
    }
  }

  bool open(Json&& container) {
    // Judge first, then descend: raising depth_ earlier would test the outer array as an element.
    if (!scalar(container)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // After the decrement, 1 means an element has just ended and 0 means the list itself has,
    // which stores nothing. An empty list therefore yields an empty vector.
    if (depth_ == 1) {
      for (std::size_t field = 0; field < kFields.size(); ++field) {
        if (!seen_[field]) return fail(value_read::missing_field(kFields[field]));
      }
      defs_.push_back(std::move(def_));
    }
    return true;
  }

  std::string_view text_;
  int depth_ = 0;
  std::size_t pending_ = 0;  // the field whose value comes next
  std::array<bool, kFields.size()> seen_{};
  PolicyPackDef def_;
  std::vector<PolicyPackDef> defs_;
  std::string error_;
};

}  // namespace

std::expected<std::vector<PolicyPackDef>, std::string> deserialize_policy_pack_def(std::string_view text) {
  DefListReader reader(text);
  // Strict parsing makes anything but white space after the closing bracket an error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(reader.take_error());
  return reader.take_defs();
}

}  // namespace palisor::policy_pack
