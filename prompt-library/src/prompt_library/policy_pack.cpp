// The pack reader walks the text with a SAX handler of its own rather than a parsed value, so that
// a top-level member given twice is refused while a repeated key inside "entries" is not, and each
// fault is reported at the token where it was met.
#include "prompt_library/policy_pack.hpp"

#include "core/json.hpp"
#include "core/json_sax_events.hpp"
#include "core/value_read.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace palisor::prompt_library {
namespace {

enum class Field : std::size_t { PackVersion, CompatibleAdapter, ContractVersion, Entries };
constexpr std::array<std::string_view, 4> kFieldNames = {"pack_version", "compatible_adapter",
                                                         "contract_version", "entries"};

std::optional<Field> field_named(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// Reads one pack document. Depth 0 is the root value, depth 1 the pack's members, depth 2 the
// members of "entries"; the values of unknown members are only checked for well-formedness.
class PackReader : public JsonSaxEvents<PackReader> {
 public:
  explicit PackReader(std::string_view text) : text_(text) {}

  bool key(string_t& name) {
    ++tokens_;
    if (depth_ == 1) {
      pending_ = field_named(name);
      if (pending_) {
        const auto index = static_cast<std::size_t>(*pending_);
        if (seen_[index]) return fail(fmt::format("duplicate field `{}`", name));
        seen_[index] = true;
      }
    } else if (depth_ == 2 && in_entries_) {
      entry_key_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = fmt::format("{} at {}", json_syntax_reason(ex), json_text_location(text_, position > 0 ? position - 1 : 0));
    return false;
  }

  std::string take_error() { return error_.empty() ? std::string("unreadable pack") : std::move(error_); }
  PolicyPack take_pack() { return std::move(pack_); }

 private:
  friend class JsonSaxEvents<PackReader>;

  bool fail(std::string what) {
    error_ = fmt::format("{} at {}", what, json_text_location(text_, json_token_offset(text_, tokens_)));
    return false;
  }

  // A value met where the reader stands; containers arrive here with their empty value.
  bool value(const Json& v) {
    if (depth_ == 0) {
      return v.is_object() ? true : fail(value_read::invalid_type(v, "struct PolicyPack"));
    }
    if (depth_ == 2 && in_entries_) {
      if (!v.is_string()) return fail(value_read::invalid_type(v, "a string"));
      pack_.entries.insert_or_assign(std::move(entry_key_), v.get<std::string>());
      return true;
    }
    if (depth_ != 1 || !pending_) return true;  // inside an unknown member's value
    const Field field = *std::exchange(pending_, std::nullopt);
    switch (field) {
      case Field::PackVersion:
      case Field::ContractVersion: {
        auto number = value_read::u32(v);
        if (!number) return fail(std::move(number.error()));
        (field == Field::PackVersion ? pack_.pack_version : pack_.contract_version) = *number;
        return true;
      }
      case Field::CompatibleAdapter:
        if (!v.is_string()) return fail(value_read::invalid_type(v, "a string"));
        pack_.compatible_adapter = v.get<std::string>();
        return true;
      case Field::Entries:
        if (!v.is_object()) return fail(value_read::invalid_type(v, "a map"));
        entries_opening_ = true;
        return true;
    }
    return true;
  }

  bool scalar(Json&& v) {
    ++tokens_;
    return value(v);
  }

  bool open(Json&& container) {
    ++tokens_;
    if (depth_ >= kJsonMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kJsonMaxDepth));
    if (!value(container)) return false;
    ++depth_;
    if (std::exchange(entries_opening_, false)) in_entries_ = true;
    return true;
  }

  bool close() {
    ++tokens_;
    --depth_;
    if (depth_ == 1) in_entries_ = false;
    if (depth_ == 0) {
      for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (!seen_[i]) return fail(value_read::missing_field(kFieldNames[i]));
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t tokens_ = 0;  // tokens met so far; the last one is where a fault is reported
  int depth_ = 0;           // containers open
  std::optional<Field> pending_;  // the known member whose value comes next
  std::array<bool, 4> seen_{};
  bool entries_opening_ = false;  // the object about to open is the value of "entries"
  bool in_entries_ = false;       // depth 2 is inside "entries"
  std::string entry_key_;
  PolicyPack pack_;
  std::string error_;
};

}  // namespace

std::expected<PolicyPack, std::string> parse_policy_pack(std::string_view text) {
  PackReader reader(text);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected("pack parse failed: " + reader.take_error());
  PolicyPack pack = reader.take_pack();
  if (pack.contract_version != kPackContractVersion) {
    return std::unexpected(fmt::format("policy pack contract_version {} is not supported (this build implements {})",
                                       pack.contract_version, kPackContractVersion));
  }
  return pack;
}

std::expected<std::string_view, std::string> required_entry(const PackEntries& entries, std::string_view key) {
  const auto found = entries.find(key);
  if (found == entries.end()) return std::unexpected(fmt::format("policy pack is missing required entry: {}", key));
  return std::string_view(found->second);
}

}  // namespace palisor::prompt_library
