// The line reader: a SAX handler that builds the line's object with every member kept in line
// order and checks the tag as soon as it is read, so that the first fault of the line is the one
// named; and the value readers over the values it built.
#include "sidecar/line_reader.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace palisor::sidecar {
namespace {

// " at line L column C" of a byte offset.
std::string position_suffix(std::string_view text, std::size_t offset) {
  std::string location = json_text_location(text, offset);  // "line L, column C"
  const auto comma = location.find(',');
  if (comma != std::string::npos) location.erase(comma, 1);
  return " at " + location;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A value as the input readers' messages describe it: scalars as they are, containers by kind
// only (the messages never say more of them).
Json described(const LineJson& value) {
  switch (value.type()) {
    case LineJson::value_t::object: return Json::object();
    case LineJson::value_t::array: return Json::array();
    case LineJson::value_t::string: return Json(value.get_ref<const std::string&>());
    case LineJson::value_t::boolean: return Json(value.get<bool>());
    case LineJson::value_t::number_integer: return Json(value.get<std::int64_t>());
    case LineJson::value_t::number_unsigned: return Json(value.get<std::uint64_t>());
    case LineJson::value_t::number_float: return Json(value.get<double>());
    default: return Json(nullptr);
  }
}

// Builds the top-level object from SAX events. Invariants: `stack_` holds the open containers,
// outermost first, each pointing into its parent (a parent gets no new element while a child is
// open); `tokens_` counts the events seen, so json_token_offset finds the current token again.
class TaggedLineBuilder {
 public:
  using number_integer_t = LineJson::number_integer_t;
  using number_unsigned_t = LineJson::number_unsigned_t;
  using number_float_t = LineJson::number_float_t;
  using string_t = LineJson::string_t;
  using binary_t = LineJson::binary_t;

  TaggedLineBuilder(std::string_view text, std::span<const std::string_view> tags) : text_(text), tags_(tags) {}

  bool null() { return put(LineJson(nullptr)); }
  bool boolean(bool v) { return put(LineJson(v)); }
  bool number_integer(number_integer_t v) { return put(LineJson(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(LineJson(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(LineJson(v)); }
  bool binary(binary_t&) { return put(LineJson(nullptr)); }  // JSON text has no binary values

  bool string(string_t& v) {
    if (awaiting_tag_ && stack_.size() == 1) {
      ++tokens_;
      awaiting_tag_ = false;
      for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (tags_[i] == v) {
          tag_ = i;
          return true;
        }
      }
      return fail_here(unknown_variant(v, tags_));
    }
    return put(LineJson(std::move(v)));
  }

  bool start_object(std::size_t) { return open(LineJson::object()); }
  bool start_array(std::size_t) { return open(LineJson::array()); }

  bool end_object() {
    ++tokens_;
    if (stack_.size() == 1) {
      if (!tag_) return fail_here(value_read::missing_field("type"));
      root_done_ = true;
    }
    stack_.pop_back();
    return true;
  }

  bool end_array() {
    ++tokens_;
    stack_.pop_back();
    return true;
  }

  bool key(string_t& name) {
    ++tokens_;
    if (stack_.size() == 1 && name == "type") {
      if (tag_) return fail_here(duplicate_field("type"));
      awaiting_tag_ = true;
      return true;
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (root_done_) {
      // The object is whole: the parser stopped at what follows it.
      std::size_t offset = json_token_offset(text_, tokens_) + 1;
      while (offset < text_.size() && is_json_space(text_[offset])) ++offset;
      trailing_ = "trailing characters" + position_suffix(text_, offset);
      return false;
    }
    error_ = json_syntax_reason(ex) + position_suffix(text_, position > 0 ? position - 1 : 0);
    return false;
  }

  std::expected<TaggedLine, std::string> finish(bool parsed) {
    if (!parsed && !root_done_) return std::unexpected(error_.empty() ? std::string("invalid JSON") : std::move(error_));
    TaggedLine line;
    line.tag = *tag_;
    line.members = std::move(root_.get_ref<LineJson::object_t&>());
    line.trailing_error = std::move(trailing_);
    return line;
  }

 private:
  bool fail_here(std::string message) {
    error_ = std::move(message) + position_suffix(text_, json_token_offset(text_, tokens_));
    return false;
  }

  // The value event of one token: the root, the tag, an array element or a member's value.
  bool put(LineJson&& value) {
    ++tokens_;
    if (stack_.empty()) return fail_here(invalid_type(value, "a map"));
    if (awaiting_tag_ && stack_.size() == 1) return fail_here(invalid_type(value, "a string"));
    place(std::move(value));
    return true;
  }

  LineJson* place(LineJson&& value) {
    LineJson& parent = *stack_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<LineJson::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // Appended to the map's vector itself, so a repeated name stays a member of its own.
    auto& members = static_cast<LineObject::Container&>(parent.get_ref<LineJson::object_t&>());
    if (members.size() == members.capacity()) {
      // The vector would copy its members when it grows (their const names make moving them
      // throwing), values and all: grow it here, moving the values.
      LineObject::Container grown;
      grown.reserve(members.empty() ? 4 : 2 * members.size());
      for (auto& [name, member] : members) grown.emplace_back(name, std::move(member));
      members.swap(grown);
    }
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool open(LineJson&& container) {
    ++tokens_;
    if (stack_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
      return fail_here(fmt::format("nesting deeper than {} levels", kJsonMaxDepth));
    }
    if (stack_.empty()) {
      if (!container.is_object()) return fail_here(invalid_type(container, "a map"));
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    if (awaiting_tag_ && stack_.size() == 1) return fail_here(invalid_type(container, "a string"));
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::string_view text_;
  std::span<const std::string_view> tags_;
  LineJson root_;
  std::vector<LineJson*> stack_;
  std::string key_;                  // member name waiting for its value
  std::size_t tokens_ = 0;
  std::optional<std::size_t> tag_;   // set once the tag was read
  bool awaiting_tag_ = false;        // the top-level "type" was read, its value comes next
  bool root_done_ = false;           // the top-level object is closed
  std::string error_;
  std::string trailing_;
};

template <class T>
Step unsigned_into(value_read::Read<T> read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = *read;
  return {};
}

}  // namespace

std::expected<TaggedLine, std::string> read_tagged_line(std::string_view line,
                                                         std::span<const std::string_view> tags) {
  TaggedLineBuilder builder(line, tags);
  const bool parsed = LineJson::sax_parse(line.begin(), line.end(), &builder, LineJson::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
  return builder.finish(parsed);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_type(const LineJson& met, std::string_view expected) {
  return value_read::invalid_type(described(met), expected);
}

Step read_text(LineJson& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  out = std::move(value.get_ref<std::string&>());
  return {};
}

Step read_optional_text(LineJson& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_text(value, out.emplace());
}

Step read_optional_bool(LineJson& value, std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Step read_unsigned(const LineJson& value, std::uint8_t& out) { return unsigned_into(value_read::u8(described(value)), out); }
Step read_unsigned(const LineJson& value, std::uint32_t& out) {
  return unsigned_into(value_read::u32(described(value)), out);
}
Step read_unsigned(const LineJson& value, std::uint64_t& out) {
  return unsigned_into(value_read::u64(described(value)), out);
}

Step read_optional_unsigned(const LineJson& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_unsigned(value, out.emplace());
}

Step read_f64(const LineJson& value, double& out) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  out = value.get<double>();
  return {};
}

namespace {
constexpr std::array<FieldSpec, 1> kErrorFields{{{"message", true}}};
enum class ErrorField { Message };
}  // namespace

Step read_error_fields(LineObject& members, std::string& message) {
  return read_fields<ErrorField>(members, kErrorFields,
                                 [&](ErrorField, LineJson& value) { return read_text(value, message); });
}

}  // namespace palisor::sidecar
