// The document is parsed keeping member order, so the first fault named is the first one a
// reader of the text meets; the records are then read from the ordered tree.
#include "models/registry_document.hpp"

#include "core/json.hpp"
#include "core/value_read.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

namespace palisor::models {
namespace {

template <class T>
using Read = std::expected<T, std::string>;

// Parses the whole text, refusing a member name repeated in one object and nesting deeper than
// the program's limit.
Read<OrderedJson> parse_ordered(std::string_view text) {
  // One set of names per object still open, innermost last, so a name counts as repeated only
  // within its own object: {"a":{"x":1},"b":{"x":2}} passes, {"x":1,"x":2} does not.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<std::string> fault;
  // The callback returns true throughout, so the parser drops nothing and goes on reading; a
  // problem is noted in fault instead of stopping the parse.
  const OrderedJson::parser_callback_t watch = [&](int depth, OrderedJson::parse_event_t event,
                                                   OrderedJson& parsed) {
    // Once a fault is noted the checks end, which keeps the first one; open_objects is no longer
    // maintained from there on.
    if (fault) return true;
    switch (event) {
      case OrderedJson::parse_event_t::object_start:
      case OrderedJson::parse_event_t::array_start:
        // The parser reports the outermost container at depth 0, so kJsonMaxDepth containers may
        // be open inside one another and the next one is the fault.
        if (depth >= kJsonMaxDepth) fault = fmt::format("nesting deeper than {} levels", kJsonMaxDepth);
        // Arrays get no set, which matches the pop: it happens on object_end alone.
        if (event == OrderedJson::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case OrderedJson::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case OrderedJson::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        // insert gives false in second when the name is already there. The finished tree could not
        // show this, as it keeps one member per name.
        if (!open_objects.empty() && !open_objects.back().insert(name).second) {
          fault = fmt::format("duplicate field `{}`", name);
        }
        break;
      }
      default: break;
    }
    return true;
  };
  OrderedJson value;
  try {
    value = OrderedJson::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true);
  } catch (const nlohmann::detail::parse_error& ex) {
    // A noted fault lies earlier in the text than the place where parsing broke off, so it is the
    // one reported.
    if (fault) return std::unexpected(std::move(*fault));
    // byte counts from 1 and may be 0, so byte 5 becomes offset 4, and 0 stays 0 instead of
    // wrapping round.
    const std::size_t offset = ex.byte > 0 ? ex.byte - 1 : 0;
    return std::unexpected(
        fmt::format("invalid JSON at {}: {}", json_text_location(text, offset), json_syntax_reason(ex)));
  }
  if (fault) return std::unexpected(std::move(*fault));
  return value;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the expected names of an unknown-name message.
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  if constexpr (N == 1) {
    return fmt::format("`{}`", names[0]);
  } else if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    return out;
  }
}

// Scalars are read by the shared value readers, which take the byte-ordered value type.
Read<std::string> text_of(const OrderedJson& v) { return value_read::text(Json(v)); }
Read<std::uint32_t> u32_of(const OrderedJson& v) { return value_read::u32(Json(v)); }
Read<std::uint64_t> u64_of(const OrderedJson& v) { return value_read::u64(Json(v)); }

// Upper-case digits are refused too, so a digest has just one accepted spelling.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Read<std::string> digest_of(const OrderedJson& v) {
  auto text = text_of(v);
  if (text && !is_sha256_hex(*text)) {
    return std::unexpected("invalid value: " + value_read::describe(Json(v)) +
                           ", expected 64 lower-case hexadecimal digits");
  }
  return text;
}

// Reads one record object: every member must name a field (document order), each field's reader
// stores its value; a required field that is absent is missing. An optional field may be absent
// or null, and its reader then does not run.
template <std::size_t N, class Take>
Read<void> read_struct(const OrderedJson& v, std::string_view struct_name,
                       const std::array<std::string_view, N>& fields, const std::array<bool, N>& optional,
                       Take&& take) {
  if (!v.is_object()) return std::unexpected(value_read::invalid_type(Json(v), fmt::format("struct {}", struct_name)));
  // Marks which fields occurred. The index into fields is also what take receives, so a caller's
  // name list, optional flags and switch cases must stay in the same order.
  std::array<bool, N> seen{};
  for (const auto& [key, member] : v.items()) {
    std::size_t field = 0;
    while (field < N && fields[field] != key) ++field;
    if (field == N) return std::unexpected(fmt::format("unknown field `{}`, expected {}", key, expected_names(fields)));
    seen[field] = true;
    // A null in a required field is not skipped; it goes to the reader like any other value.
    if (optional[field] && member.is_null()) continue;
    if (auto read = take(field, member); !read) return read;
  }
  // Absent fields are looked for only after the members present have been read, so an unknown or
  // badly typed member is named before a missing one. If several are missing, the first in the
  // order of fields is named.
  for (std::size_t field = 0; field < N; ++field) {
    if (!seen[field] && !optional[field]) return std::unexpected(value_read::missing_field(fields[field]));
  }
  return {};
}

// Stores a read value into `out`, or passes the reader's message on.
template <class T, class Out>
Read<void> store(Read<T> read, Out& out) {
  // On failure out keeps what it had. T and Out are separate so that a value can go into a field
  // of another type that accepts it.
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// The first element that fails ends the reading with its message, which does not say which element
// it was; an empty array gives an empty vector.
template <class T, class Reader>
Read<std::vector<T>> read_list(const OrderedJson& v, Reader&& reader) {
  if (!v.is_array()) return std::unexpected(value_read::invalid_type(Json(v), "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const OrderedJson& element : v) {
    auto item = reader(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

Read<SidecarRuntime> runtime_of(const OrderedJson& v) {
  auto name = text_of(v);
  // text_of's message is replaced here, so that a value it cannot read is reported against the
  // enum.
  if (!name) return std::unexpected(value_read::invalid_type(Json(v), "enum SidecarRuntime"));
  if (auto runtime = runtime_from_json_name(*name)) return *runtime;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `llama_cpp` or `mlx`", *name));
}

// An externally tagged choice: an object with exactly one member, its name the variant.
Read<BaseIdentity> base_identity_of(const OrderedJson& v) {
  // The size test makes begin() below valid and leaves one candidate for the variant: {} and an
  // object with two members are both refused as the wrong type.
  if (!v.is_object() || v.size() != 1) return std::unexpected(value_read::invalid_type(Json(v), "enum BaseIdentity"));
  const auto member = v.begin();
  const std::string& variant = member.key();
  const OrderedJson& value = member.value();
  BaseIdentity identity;
  // Only this variant's value must be a digest; MlxRevision takes any text that text_of accepts.
  if (variant == "GgufSha256") {
    identity.kind = BaseIdentity::Kind::GgufSha256;
    auto digest = digest_of(value);
    if (!digest) return std::unexpected(std::move(digest.error()));
    identity.value = std::move(*digest);
  } else if (variant == "MlxRevision") {
    identity.kind = BaseIdentity::Kind::MlxRevision;
    auto revision = text_of(value);
    if (!revision) return std::unexpected(std::move(revision.error()));
    identity.value = std::move(*revision);
  } else {
    return std::unexpected(fmt::format("unknown variant `{}`, expected `GgufSha256` or `MlxRevision`", variant));
  }
  return identity;
}

Read<ArtifactRef> artifact_of(const OrderedJson& v) {
  ArtifactRef artifact;
  // The empty braces for the optional flags value-initialise to all false, so each of the three
  // fields is required. The index follows the name list: 0 is url, 1 is sha256 and default is
  // bytes.
  auto read = read_struct<3>(v, "ArtifactRef", {"url", "sha256", "bytes"}, {}, [&](std::size_t field, const OrderedJson& m) {
    switch (field) {
      case 0: return store(text_of(m), artifact.url);
      case 1: return store(digest_of(m), artifact.sha256);
      default: return store(u64_of(m), artifact.bytes);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return artifact;
}

Read<AdapterArm> arm_of(const OrderedJson& v) {
  AdapterArm arm;
  auto read = read_struct<4>(v, "AdapterArm", {"base_model", "base_identity", "artifact", "artifact_version"}, {},
                             [&](std::size_t field, const OrderedJson& m) {
                               switch (field) {
                                 case 0: return store(text_of(m), arm.base_model);
                                 case 1: return store(base_identity_of(m), arm.base_identity);
                                 case 2: return store(artifact_of(m), arm.artifact);
                                 default: return store(u32_of(m), arm.artifact_version);
                               }
                             });
  if (!read) return std::unexpected(std::move(read.error()));
  return arm;
}

Read<AdapterDef> adapter_of(const OrderedJson& v) {
  AdapterDef adapter;
  // The flags line up with the names: positions 3 and 4, gguf and mlx, may be absent or null and
  // then keep their default. A definition with neither arm is accepted by this reader.
  auto read = read_struct<6>(
      v, "AdapterDef", {"name", "scope", "base_hf_revision", "gguf", "mlx", "serving_contract"},
      {false, false, false, true, true, false}, [&](std::size_t field, const OrderedJson& m) {
        switch (field) {
          case 0: return store(text_of(m), adapter.name);
          case 1: return store(text_of(m), adapter.scope);
          case 2: return store(text_of(m), adapter.base_hf_revision);
          case 3: return store(arm_of(m), adapter.gguf);
          case 4: return store(arm_of(m), adapter.mlx);
          default: return store(u32_of(m), adapter.serving_contract);
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return adapter;
}

Read<CompositeDef> composite_of(const OrderedJson& v) {
  CompositeDef composite;
  // The adapter is read as plain text; whether one of that name exists is not looked at here.
  auto read = read_struct<3>(v, "CompositeDef", {"name", "adapter", "runtime"}, {},
                             [&](std::size_t field, const OrderedJson& m) {
                               switch (field) {
                                 case 0: return store(text_of(m), composite.name);
                                 case 1: return store(text_of(m), composite.adapter);
                                 default: return store(runtime_of(m), composite.runtime);
                               }
                             });
  if (!read) return std::unexpected(std::move(read.error()));
  return composite;
}

}  // namespace

std::expected<RegistryFile, std::string> read_registry_file(std::string_view text) {
  // No record is read until the whole text has parsed, so a syntax, depth or duplicate-name fault
  // anywhere wins over a record fault that stands earlier.
  auto document = parse_ordered(text);
  if (!document) return std::unexpected(std::move(document.error()));
  RegistryFile file;
  auto read = read_struct<4>(
      *document, "RegistryFile", {"schema_version", "adapters", "composites", "policy_packs"}, {},
      [&](std::size_t field, const OrderedJson& m) -> Read<void> {
        switch (field) {
          case 0: return store(u32_of(m), file.schema_version);
          case 1: return store(read_list<AdapterDef>(m, adapter_of), file.adapters);
          case 2: return store(read_list<CompositeDef>(m, composite_of), file.composites);
          // The pack reader is given JSON text, so this member is written out again; the ordered
          // tree keeps its members in document order.
          default: return store(policy_pack::deserialize_policy_pack_def(m.dump()), file.policy_packs);
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return file;
}

}  // namespace palisor::models
