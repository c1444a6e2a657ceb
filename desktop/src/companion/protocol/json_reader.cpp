// A SAX handler that builds JsonValue trees on a stack of open containers. The top-level object of
// read_json_object is never built: each of its members goes to the sink as it ends.
#include "companion/protocol/json_reader.hpp"

#include "core/json.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <utility>

namespace palisor::companion {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, int max_depth, JsonObjectSink* sink)
      : text_(text), max_depth_(max_depth), sink_(sink) {}

  bool null() { return place(JsonValue::null(next_token())); }
  bool boolean(bool value) { return place(JsonValue(value, next_token())); }
  bool number_integer(std::int64_t value) {
    JsonNumber number;
    number.kind = JsonNumber::Class::Negative;  // the parser gives signed values only to "-…"
    number.signed_value = value;
    return place(JsonValue(std::move(number), next_token()));
  }
  bool number_unsigned(std::uint64_t value) {
    JsonNumber number;
    number.unsigned_value = value;
    return place(JsonValue(std::move(number), next_token()));
  }
  bool number_float(double value, const std::string& lexeme) {
    JsonNumber number;
    // The parser falls back to a double for an integer that fits no 64-bit type.
    const bool integer_form = lexeme.find_first_of(".eE") == std::string::npos;
    number.kind = integer_form ? JsonNumber::Class::OutOfRange : JsonNumber::Class::Fraction;
    number.float_value = value;
    number.lexeme = std::make_shared<const std::string>(lexeme);
    return place(JsonValue(std::move(number), next_token()));
  }
  bool string(std::string& value) { return place(JsonValue(std::move(value), next_token())); }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    const std::uint32_t token = next_token();
    if (stack_.empty() && sink_ != nullptr) {
      // The top-level object of a sink: its members are handed on, never stored.
      stack_.emplace_back(false, token);
      return true;
    }
    return open(false, token);
  }
  bool key(std::string& key) {
    Frame& frame = stack_.back();
    frame.key_token = next_token();
    if (stack_.size() == 1 && sink_ != nullptr) {
      if (auto accepted = sink_->key(key); !accepted) return fail(std::move(accepted.error()));
    }
    frame.key = std::move(key);
    return true;
  }
  bool end_object() {
    ++tokens_;
    if (stack_.size() == 1 && sink_ != nullptr) {
      stack_.pop_back();
      done_ = true;
      if (auto accepted = sink_->end(); !accepted) return fail(std::move(accepted.error()));
      return true;
    }
    return close();
  }
  bool start_array(std::size_t) {
    const std::uint32_t token = next_token();
    if (stack_.empty() && sink_ != nullptr) return fail("not a JSON object");
    return open(true, token);
  }
  bool end_array() {
    ++tokens_;
    return close();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (done_) return fail("trailing characters");
    const std::size_t offset = position > 0 ? position - 1 : 0;
    return fail(fmt::format("{} at {}", json_syntax_reason(ex), json_text_location(text_, offset)));
  }

  // Refuses the text after the parser accepted it.
  bool refuse(std::string text) { return fail(std::move(text)); }

  std::string take_error() { return error_ ? std::move(*error_) : std::string("invalid JSON"); }
  JsonValue take_root() { return std::move(root_); }

 private:
  struct Frame {
    Frame(bool is_array, std::uint32_t token) : is_array(is_array), token(token) {}
    bool is_array;
    std::uint32_t token;      // where the container starts
    JsonArray array;          // arrays: the elements so far
    JsonObject object;        // objects: the members so far
    std::string key;          // objects: the member waiting for its value
    std::uint32_t key_token = 0;
  };

  std::uint32_t next_token() { return ++tokens_; }

  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  bool open(bool is_array, std::uint32_t token) {
    if (stack_.size() >= static_cast<std::size_t>(max_depth_)) {
      return fail(fmt::format("message nests deeper than {} levels", max_depth_));
    }
    stack_.emplace_back(is_array, token);
    return true;
  }

  bool close() {
    Frame& frame = stack_.back();
    JsonValue value = frame.is_array ? JsonValue(std::move(frame.array), frame.token)
                                     : JsonValue(std::move(frame.object), frame.token);
    stack_.pop_back();
    return place(std::move(value));
  }

  // Puts a finished value where the parser stands: the root, the end of an array, a member of an
  // object, or the sink for a member of the top-level object.
  bool place(JsonValue&& value) {
    if (stack_.empty()) {
      if (sink_ != nullptr) return fail("not a JSON object");
      root_ = std::move(value);
      done_ = true;
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.is_array) {
      frame.array.push_back(std::move(value));
      return true;
    }
    JsonMember member{std::move(frame.key), std::move(value), frame.key_token};
    if (stack_.size() == 1 && sink_ != nullptr) {
      if (auto accepted = sink_->member(std::move(member)); !accepted) return fail(std::move(accepted.error()));
      return true;
    }
    frame.object.push_back(std::move(member));
    return true;
  }

  std::string_view text_;
  int max_depth_;
  JsonObjectSink* sink_;  // null: build the whole value
  std::vector<Frame> stack_;  // open containers, outermost first
  JsonValue root_;
  std::uint32_t tokens_ = 0;  // tokens seen so far
  bool done_ = false;         // the top-level value has ended
  std::optional<std::string> error_;
};

// The checks before any parsing: size, emptiness, byte order mark, and for objects the first byte.
std::optional<std::string> refuse_early(std::string_view bytes, const JsonLimits& limits, bool object_only) {
  if (bytes.size() > limits.max_bytes) return fmt::format("message is longer than {} bytes", limits.max_bytes);
  if (bytes.starts_with(kByteOrderMark)) return std::string("message starts with a byte order mark");
  std::size_t first = 0;
  while (first < bytes.size() && is_json_white_space(bytes[first])) ++first;
  if (first == bytes.size()) return std::string("message is empty");
  if (object_only && bytes[first] != '{') return std::string("not a JSON object");
  return std::nullopt;
}

// The parser's lexer takes a NUL byte for the end of the input, so it would accept a value followed
// by a NUL and anything at all. Inside a string a NUL is refused, and before the value's end it
// ends the input too early, so after a successful parse a NUL can only stand behind the value.
bool run_parser(std::string_view bytes, TreeBuilder& builder) {
  const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (parsed && std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return builder.refuse("trailing characters");
  return parsed;
}

}  // namespace

std::string JsonNumber::text() const {
  switch (kind) {
    case Class::Unsigned: return std::to_string(unsigned_value);
    case Class::Negative: return signed_value == 0 ? std::string("-0") : std::to_string(signed_value);
    case Class::OutOfRange:
    case Class::Fraction: break;
  }
  return lexeme ? *lexeme : std::string();
}

std::expected<void, std::string> read_json_object(std::string_view bytes, const JsonLimits& limits,
                                                  JsonObjectSink& sink) {
  if (auto refused = refuse_early(bytes, limits, /*object_only=*/true)) return std::unexpected(std::move(*refused));
  TreeBuilder builder(bytes, limits.max_depth, &sink);
  if (!run_parser(bytes, builder)) return std::unexpected(builder.take_error());
  return {};
}

std::expected<JsonValue, std::string> read_json_value(std::string_view bytes, const JsonLimits& limits) {
  if (auto refused = refuse_early(bytes, limits, /*object_only=*/false)) return std::unexpected(std::move(*refused));
  TreeBuilder builder(bytes, limits.max_depth, nullptr);
  if (!run_parser(bytes, builder)) return std::unexpected(builder.take_error());
  return builder.take_root();
}

}  // namespace palisor::companion
