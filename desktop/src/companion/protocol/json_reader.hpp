// The companion JSON reader, on nlohmann's SAX parser: objects keep their members in order with
// repeated keys kept, numbers keep their class and written form, every value knows the token it
// starts at (its byte offset, line and column are found on demand), text is strict UTF-8 (no
// byte order mark, no lone surrogate escape), and input size and nesting depth are bounded before
// any work. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::companion {

struct JsonNumber {
  enum class Class : std::uint8_t {
    Unsigned,    // an integer from 0 to 2^64-1: `unsigned_value`
    Negative,    // an integer from -2^63 to -0: `signed_value`
    OutOfRange,  // an integer outside both ranges, written without fraction or exponent
    Fraction,    // written with a fraction or an exponent ("3.0", "3e0"), never an integer
  };
  Class kind = Class::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;  // OutOfRange and Fraction: the nearest double
  // OutOfRange and Fraction: the number as written (shared, so integers stay cheap to move).
  std::shared_ptr<const std::string> lexeme;

  // The number as written (integers in their only JSON form).
  std::string text() const;
};

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;  // in order of appearance, repeated keys kept

class JsonValue {
 public:
  enum class Type : std::uint8_t { Null, Boolean, Number, String, Array, Object };

  JsonValue() = default;  // null
  JsonValue(bool value, std::uint32_t token) : data_(value), token_(token) {}
  JsonValue(JsonNumber value, std::uint32_t token) : data_(std::move(value)), token_(token) {}
  JsonValue(std::string value, std::uint32_t token) : data_(std::move(value)), token_(token) {}
  JsonValue(JsonArray value, std::uint32_t token) : data_(std::move(value)), token_(token) {}
  JsonValue(JsonObject value, std::uint32_t token) : data_(std::move(value)), token_(token) {}
  static JsonValue null(std::uint32_t token) {
    JsonValue value;
    value.token_ = token;
    return value;
  }

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }

  // The value of the type; only for a value of that type.
  bool boolean() const { return std::get<bool>(data_); }
  const JsonNumber& number() const { return std::get<JsonNumber>(data_); }
  const std::string& string() const { return std::get<std::string>(data_); }
  std::string& string() { return std::get<std::string>(data_); }
  const JsonArray& array() const { return std::get<JsonArray>(data_); }
  JsonArray& array() { return std::get<JsonArray>(data_); }
  const JsonObject& object() const { return std::get<JsonObject>(data_); }
  JsonObject& object() { return std::get<JsonObject>(data_); }

  // Which token of the text (counted from 1, as core's json_token_offset counts) the value starts
  // at; 0 for a value made in code.
  std::uint32_t token() const { return token_; }

 private:
  // Alternatives in the order of Type.
  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> data_;
  std::uint32_t token_ = 0;
};

struct JsonMember {
  std::string key;  // unescaped
  JsonValue value;
  std::uint32_t key_token = 0;  // the token of the key, as JsonValue::token counts
};

struct JsonLimits {
  std::size_t max_bytes;  // longer input is refused before it is read
  int max_depth;          // arrays and objects nested deeper are refused (the outermost is level 1)
};

// Receives the members of a top-level object one by one, as each ends; an error text returned by
// any call ends the reading with that text.
class JsonObjectSink {
 public:
  virtual ~JsonObjectSink() = default;
  // A member's key, before its value is read.
  virtual std::expected<void, std::string> key(const std::string& key) = 0;
  // A whole member.
  virtual std::expected<void, std::string> member(JsonMember&& member) = 0;
  // The object's closing brace; only white space may follow it.
  virtual std::expected<void, std::string> end() = 0;
};

// Reads bytes that must hold exactly one JSON object, handing its members to `sink`. The reading
// stops at the first fault: at the first byte when the text does not start with "{" (after
// white space), so bytes that are not JSON cost next to nothing. Only spaces, tabs, carriage
// returns and line feeds may follow the object (a NUL byte is "trailing characters", like any
// other byte). Error texts never quote the input: "message is longer than {} bytes", "message
// nests deeper than {} levels", "message is empty", "message starts with a byte order mark", "not
// a JSON object", "trailing characters", the
// parser's syntax reason with " at line L, column C", or the sink's text.
std::expected<void, std::string> read_json_object(std::string_view bytes, const JsonLimits& limits,
                                                  JsonObjectSink& sink);

// Reads bytes that must hold exactly one JSON value of any type, with the same rules and texts.
std::expected<JsonValue, std::string> read_json_value(std::string_view bytes, const JsonLimits& limits);

}  // namespace palisor::companion
