// Strict JSON parsing (nesting limit, optional duplicate refusal) through a SAX handler of our own,
// and compact writing with floats in shortest round-trip form.
#include "core/json.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace palisor {
namespace {

// Where a refusal happened, found again by a scan of the text (the SAX interface gives no position
// for events). The text before that point parsed cleanly, so a simple token scan is exact.
enum class Landmark { DeepOpening, StringToken };

// Byte offset of the landmark: the first bracket opening level `n` (DeepOpening), or the opening
// quote of the n-th string token, keys included, counted from 1 (StringToken).
std::size_t find_landmark(std::string_view text, Landmark kind, std::size_t n) {
  bool in_string = false;
  bool escaped = false;
  std::size_t depth = 0;
  std::size_t strings = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      if (kind == Landmark::StringToken && ++strings == n) return i;
    } else if (c == '[' || c == '{') {
      if (kind == Landmark::DeepOpening && ++depth == n) return i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return text.empty() ? 0 : text.size() - 1;
}

// Builds the value from SAX events; refuses deep nesting and (optionally) repeated member names.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(std::string_view text, JsonParseOptions options) : text_(text), options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) {
    ++strings_seen_;
    return put(Json(std::move(v)));
  }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    ++strings_seen_;
    Json& object = *stack_.back();
    const bool watched = options_.refuse_duplicates ||
                         (stack_.size() == 1 && std::find(options_.refuse_duplicates_of.begin(),
                                                          options_.refuse_duplicates_of.end(),
                                                          name) != options_.refuse_duplicates_of.end());
    if (watched && object.contains(name)) {
      const auto offset = find_landmark(text_, Landmark::StringToken, strings_seen_);
      error_ = fmt::format("invalid JSON at {}: member name repeated in one object", json_text_location(text_, offset));
      return false;
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    const std::size_t offset = position > 0 ? position - 1 : 0;
    error_ = fmt::format("invalid JSON at {}: {}", json_text_location(text_, offset), json_syntax_reason(ex));
    return false;
  }

  std::string take_error() {
    return error_.empty() ? std::string("invalid JSON") : std::move(error_);
  }
  Json take_result() { return std::move(root_); }

 private:
  // Places a value where the parser stands: the root, the end of an array, or the pending member.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (options_.max_depth < 0 || stack_.size() >= static_cast<std::size_t>(options_.max_depth)) {
      const auto level = static_cast<std::size_t>(options_.max_depth < 0 ? 0 : options_.max_depth) + 1;
      const auto offset = find_landmark(text_, Landmark::DeepOpening, level);
      error_ = fmt::format("invalid JSON at {}: nesting deeper than {} levels", json_text_location(text_, offset),
                           options_.max_depth < 0 ? 0 : options_.max_depth);
      return false;
    }
    // Pointers into parents stay valid: a parent gets no new element while a child is open.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  JsonParseOptions options_;
  Json root_;
  std::vector<Json*> stack_;  // open containers, outermost first
  std::string key_;           // member name waiting for its value
  std::size_t strings_seen_ = 0;
  std::string error_;
};

// Shortest text that reads back as the same double; always marked as a float ("1.0", not "1").
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no infinities or NaN
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// A JSON string written straight into `out`, escaped as the library escapes: `"` and `\`, control
// characters as their short escapes or \u00xx, other UTF-8 passed through, and each ill-formed
// sequence (its maximal subpart) replaced by U+FFFD, so that writing never fails.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;  // a run of bytes copied as they stand
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++plain;
    }
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::first_sequence(text.substr(i));
      if (sequence.well_formed) {
        out.append(text.data() + i, sequence.length);
      } else {
        out += "\xEF\xBF\xBD";
      }
      i += sequence.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

template <class I>
void append_integer(std::string& out, I value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <class J>
void append_value(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case J::value_t::number_float:
      append_float(out, value.template get<double>());
      return;
    case J::value_t::string:
      append_string(out, value.template get_ref<const typename J::string_t&>());
      return;
    case J::value_t::number_integer:
      append_integer(out, value.template get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      append_integer(out, value.template get<std::uint64_t>());
      return;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      return;
    default:  // binary: the library's form
      out += value.dump(-1, ' ', false, J::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string json_text_location(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

std::size_t json_token_offset(std::string_view text, std::size_t n) {
  constexpr std::string_view kDelimiters = " \t\n\r:,[]{}\"";
  std::size_t count = 0;
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a byte order mark
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ',') {
      ++i;
      continue;
    }
    if (++count == n) return i;
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '[' || c == ']' || c == '{' || c == '}') {
      ++i;
    } else {  // a number or a literal runs to the next delimiter
      while (i < text.size() && kDelimiters.find(text[i]) == std::string_view::npos) ++i;
    }
  }
  return text.size();
}

std::string json_syntax_reason(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";
  const std::string_view what = ex.what();
  const auto start = what.find("syntax error");
  if (start == std::string_view::npos) return "syntax error";
  std::string_view reason = what.substr(start);
  const auto quoted = reason.find("; last read:");
  if (quoted != std::string_view::npos) reason = reason.substr(0, quoted);
  return std::string(reason);
}

std::expected<Json, std::string> parse_json(std::string_view text, JsonParseOptions options) {
  // The library reads a NUL byte as the end of the input, so a value followed by one and anything
  // at all would parse. A NUL is not white space and nowhere in a JSON text can it stand: when the
  // text before it is a whole value, it is refused here, before any value (a secret's, say) is
  // built; otherwise the parse below refuses the text before it with its own reason.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos &&
                                                Json::accept(text.substr(0, nul), /*ignore_comments=*/false)) {
    return std::unexpected(fmt::format("invalid JSON at {}: trailing characters", json_text_location(text, nul)));
  }
  StrictBuilder builder(text, options);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(builder.take_error());
  return builder.take_result();
}

std::string write_json(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write_json(const OrderedJson& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace palisor
