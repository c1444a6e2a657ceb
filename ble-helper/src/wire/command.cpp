// Own recursive-descent reader: no JSON library at hand yields these exact error texts, columns
// and the order in which the faults of a line are found (tag checked where it stands, fields
// checked afterwards in member order, trailing text last).
#include "wire/command.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace palisor::ble_helper::wire {
namespace {

// Text must be present and a string. OptionalText may be a string or null, and in the object form
// it may be left out. AnyValue must be present but takes any JSON value, null included.
enum class FieldKind : std::uint8_t { Text, OptionalText, AnyValue };
// The object form finds a field by its name, the array form by its position in the spec.
struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};
// One row per command. `tag` is what the line carries, `variant` appears only in the array form's
// length error, and the order of `fields` is the order in which make_command() indexes them.
struct CommandSpec {
  std::string_view tag;
  std::string_view variant;
  std::span<const FieldSpec> fields;
};

constexpr FieldSpec kPayloadB64[] = {{"payload_b64", FieldKind::Text}};
constexpr FieldSpec kPayload[] = {{"payload", FieldKind::AnyValue}};
// The object form needs only `mode`. The array form needs all three places filled, with null for
// an unused one: ["l2cap_mode","x"] fails with "invalid length 1" and "3 elements".
constexpr FieldSpec kL2capMode[] = {
    {"mode", FieldKind::Text}, {"token", FieldKind::OptionalText}, {"member_id", FieldKind::OptionalText}};
constexpr FieldSpec kSetPin[] = {{"device_id", FieldKind::OptionalText}, {"name", FieldKind::OptionalText}};
constexpr FieldSpec kForget[] = {{"device_id", FieldKind::Text}};

// In the order of HelperCommand's alternatives, which is also the order of the tag list.
constexpr std::array<CommandSpec, 16> kCommands = {{
    {"open_session", "OpenSession", kPayloadB64},
    {"update_state", "UpdateState", kPayloadB64},
    {"update_state_queued", "UpdateStateQueued", kPayloadB64},
    {"close_session", "CloseSession", {}},
    {"send_checkout", "SendCheckout", kPayloadB64},
    {"revoke_checkout", "RevokeCheckout", kPayloadB64},
    {"checkout_delete_ack", "CheckoutDeleteAck", kPayloadB64},
    {"pair_msg", "PairMsg", kPayload},
    {"send_bundle", "SendBundle", kPayloadB64},
    {"l2cap_mode", "L2capMode", kL2capMode},
    {"set_pin", "SetPin", kSetPin},
    {"start_pairing", "StartPairing", {}},
    {"cancel_pairing", "CancelPairing", {}},
    {"list_paired", "ListPaired", {}},
    {"forget", "Forget", kForget},
    {"shutdown", "Shutdown", {}},
}};
// Checks the count alone. The order of the rows must be kept by hand in step with the case numbers
// in make_command().
static_assert(kCommands.size() == std::variant_size_v<HelperCommand>);

// Arrays and objects that may be open at once, the line's own included: the 127th is accepted and
// the 128th refused. This bounds the recursion of parse_value().
constexpr int kMaxDepth = 127;

// The texts of a rejected line name the fault and the field, never a value the line carried:
// a bad tag or a mistyped field may hold a device id or key material.
std::string unknown_variant_text() {
  std::string text = "unknown variant, expected one of ";
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (i != 0) text.append(", ");
    text.append(fmt::format("`{}`", kCommands[i].tag));
  }
  return text;
}

// How an "invalid type" text names what it found: its kind alone.
std::string found_text(const JsonValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // An alternative added to JsonValue without its own branch here would be reported as a
        // map.
        if constexpr (std::is_same_v<V, std::nullptr_t>) return "null";
        else if constexpr (std::is_same_v<V, bool>) return "boolean";
        else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>) return "integer";
        else if constexpr (std::is_same_v<V, double>) return "floating point";
        else if constexpr (std::is_same_v<V, std::string>) return "string";
        else if constexpr (std::is_same_v<V, JsonArray>) return "sequence";
        else return "map";
      },
      value.v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line's text and the reader's place in it. Every step answers false after recording the
// first error; nothing is read after that.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Moves the text out, so it is meant to be called once, after a step has answered false.
  std::string take_error() { return std::move(error_); }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs at_end() to be false; there is no bounds check here.
  char peek() const { return text_[pos_]; }
  void skip_white() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // A positioned error: "<what> at line 1 column <c>".
  bool fail_at(std::string_view what, std::size_t column) {
    // The line number is fixed: a newline is skipped as white space and just counts as one more
    // column. Columns count bytes, so a two-byte UTF-8 character takes two.
    error_ = fmt::format("{} at line 1 column {}", what, column);
    return false;
  }
  // `pos_` counts from zero and columns from one. In {"type" 5} the 5 has index 8, so the missing
  // colon is reported at column 9.
  bool fail_here(std::string_view what) { return fail_at(what, pos_ + 1); }  // at the byte looked at
  bool fail_after(std::string_view what) { return fail_at(what, pos_); }     // after what was read
  // The column of the last byte, which is 0 for an empty line.
  bool fail_eof(std::string_view what) { return fail_at(what, text_.size()); }
  // A second-stage error: the description alone.
  bool fail_plain(std::string what) {
    error_ = std::move(what);
    return false;
  }

  // Chooses the reader by the first byte and recurses through parse_array() and parse_object().
  // After false, `out` must not be used: the three literals are stored before their spelling has
  // been checked.
  bool parse_value(JsonValue& out) {
    skip_white();
    if (at_end()) return fail_eof("EOF while parsing a value");
    switch (peek()) {
      case 'n': out.v = nullptr; return ident("null");
      case 't': out.v = true; return ident("true");
      case 'f': out.v = false; return ident("false");
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out.v = std::move(s);
        return true;
      }
      case '[': return parse_array(out);
      case '{': return parse_object(out);
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number(out);
        return fail_here("expected value");
    }
  }

  // A string starting at the opening quote; `out` receives the unescaped text.
  bool parse_string(std::string& out) {
    ++pos_;
    for (;;) {
      // Plain text is copied in runs up to the next quote, backslash or control character. The
      // cast to unsigned char matters where char is signed: bytes from 0x80 up would otherwise be
      // negative and pass for control characters.
      std::size_t run = pos_;
      while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++pos_;
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) return fail_eof("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // The run ended on neither a quote nor a backslash, so this byte is below 0x20.
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a string");
      switch (peek()) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++pos_;
          if (!parse_unicode_escape(out)) return false;
          // parse_unicode_escape() already stands behind its last digit, so the step after the
          // switch must be skipped.
          continue;
        }
        default: return fail_here("invalid escape");
      }
      ++pos_;
    }
  }

  // The tag of a command: a string naming one of the sixteen; `index` receives its number.
  bool parse_tag(std::size_t& index) {
    skip_white();
    if (at_end()) return fail_eof("EOF while parsing a value");
    // An array or object is refused at its opening bracket, so faults inside it are never looked
    // for. Other wrong kinds are read whole first and reported behind their last byte: {"type":12}
    // gives column 10.
    if (peek() == '[') return fail_here("invalid type: sequence, expected variant identifier");
    if (peek() == '{') return fail_here("invalid type: map, expected variant identifier");
    JsonValue value;
    if (!parse_value(value)) return false;
    const auto* tag = std::get_if<std::string>(&value.v);
    if (tag == nullptr) return fail_after(fmt::format("invalid type: {}, expected variant identifier", found_text(value)));
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
      if (kCommands[i].tag == *tag) {
        // The position in kCommands serves as the command's number from here on, both for its spec
        // and in make_command().
        index = i;
        return true;
      }
    }
    return fail_after(unknown_variant_text());
  }

  bool expect_colon(std::string_view eof_text) {
    skip_white();
    if (at_end()) return fail_eof(eof_text);
    if (peek() != ':') return fail_here("expected `:`");
    ++pos_;
    return true;
  }

  // After a member or element: answers via `more` whether another follows.
  bool separator(char close, std::string_view eof_text, std::string_view expected_text, bool& more) {
    skip_white();
    if (at_end()) return fail_eof(eof_text);
    if (peek() == close) {
      ++pos_;
      more = false;
      return true;
    }
    if (peek() != ',') return fail_here(expected_text);
    ++pos_;
    skip_white();
    // A bracket straight after the comma is reported at the bracket. If the text ends after the
    // comma, `more` is still true and the next read reports the end: for "[1," that is "EOF while
    // parsing a value".
    if (!at_end() && peek() == close) return fail_here("trailing comma");
    more = true;
    return true;
  }

  bool enter() {
    // Checked before the bracket is passed, so the column is that of the bracket which went too
    // deep. The count is not taken back on failure, because reading stops there.
    if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
    ++pos_;
    return true;
  }

  // Expects to stand on the opening bracket. `out` is assigned only once the closing bracket has
  // been read.
  bool parse_array(JsonValue& out) {
    if (!enter()) return false;
    JsonArray items;
    skip_white();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
    } else {
      for (bool more = true; more;) {
        // The element is read in place. Each nested array has its own `items`, so this reference
        // stays valid during the recursion.
        items.emplace_back();
        if (!parse_value(items.back())) return false;
        if (!separator(']', "EOF while parsing a list", "expected `,` or `]`", more)) return false;
      }
    }
    --depth_;
    out.v = std::move(items);
    return true;
  }

  // Reads objects nested inside a value. Here {"a":1,"a":2} is accepted and keeps 2, whereas a
  // command's own fields, read by parse_helper_command(), may not repeat.
  bool parse_object(JsonValue& out) {
    if (!enter()) return false;
    JsonObject members;
    skip_white();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
    } else {
      for (bool more = true; more;) {
        std::string key;
        if (!parse_key(key) || !expect_colon("EOF while parsing an object")) return false;
        JsonValue value;
        if (!parse_value(value)) return false;
        members.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps its last value
        if (!separator('}', "EOF while parsing an object", "expected `,` or `}`", more)) return false;
      }
    }
    --depth_;
    out.v = std::move(members);
    return true;
  }

  // Leaves the colon to expect_colon(), so the caller can check the key first.
  bool parse_key(std::string& key) {
    skip_white();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() != '"') return fail_here("key must be a string");
    return parse_string(key);
  }

  // The line's own object or array: the first level.
  void enter_top() {
    depth_ = 1;
    ++pos_;
  }

 private:
  // The caller has matched the first letter, so comparing starts at the second. "nul" fails as end
  // of input and "nulx" at the x; "nullx" passes here, and the x is left for whatever reads next.
  bool ident(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (peek() != word[i]) return fail_here("expected ident");
    }
    return true;
  }

  bool hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      const char c = peek();
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail_here("invalid escape");
      // Each digit shifts the earlier ones by four bits: "00e9" goes 0, 0, 14, then 14 * 16 + 9 =
      // 233. On success the reader stands behind the fourth digit.
      value = value * 16 + digit;
    }
    return true;
  }

  // After "\u": four hex digits, and for a leading surrogate the "\u" escape of its partner.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t first;
    if (!hex4(first)) return false;
    // The second half of a surrogate pair cannot come first.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_after("lone leading surrogate in hex escape");
    // Outside the surrogate range the four digits are the whole code point.
    if (first < 0xD800 || first > 0xDBFF) {
      utf8::append(out, first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      if (peek() != expected) return fail_here("unexpected end of hex escape");
      ++pos_;
    }
    std::uint32_t second;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_after("lone leading surrogate in hex escape");
    // Each half carries ten bits above 0x10000. For D83D and DE00: 0x3D shifted by ten is 0xF400,
    // plus 0x200, plus 0x10000, gives 0x1F600.
    utf8::append(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  // One or more digits where a number needs them.
  bool digits() {
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  // Walks the number by the JSON grammar first and converts the marked span afterwards. Without
  // fraction or exponent, a non-negative number becomes uint64 and a negative one int64;
  // everything else, and integers that fit neither, becomes double.
  bool parse_number(JsonValue& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a value");
    // Behind the sign, because the unsigned conversion below takes digits only.
    const std::size_t int_start = pos_;
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: "01" fails at the 1, while "0.1" goes on to the fraction.
      if (!at_end() && is_digit(peek())) return fail_here("invalid number");
    } else if (!digits()) {
      return false;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      is_float = true;
      if (!digits()) return false;
    }
    std::int64_t exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      is_float = true;
      bool negative_exponent = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) negative_exponent = peek() == '-', ++pos_;
      const std::size_t exp_start = pos_;
      if (!digits()) return false;
      // The exponent only helps to tell overflow from underflow below, so its exact size does not
      // matter. Stopping once it reaches 100000 keeps it at 999999 or less, however many digits
      // the line has, and so the sum cannot overflow.
      for (std::size_t i = exp_start; i < pos_ && exponent < 100000; ++i) exponent = exponent * 10 + (text_[i] - '0');
      if (negative_exponent) exponent = -exponent;
    }
    if (!is_float) {
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
      (void)end;
      if (ec == std::errc{}) {
        if (!negative) {
          out.v = magnitude;
          return true;
        }
        // The magnitude of the smallest int64, one more than that of the largest.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude <= kMinMagnitude) {
          // 2^63 does not fit int64, so it cannot be cast and negated and the minimum is given
          // directly. -9223372036854775808 is thus still an integer, while -9223372036854775809
          // goes on to the double conversion.
          out.v = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point.
    }
    double value = 0;
    // This span includes the sign, unlike the integer one. from_chars ignores the locale, so the
    // decimal point is a dot everywhere.
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    (void)end;
    // from_chars gives the same code for too large and too small and leaves `value` untouched, so
    // the two must be told apart here.
    if (ec == std::errc::result_out_of_range) {
      // Out of range is an overflow when the number's decimal magnitude is positive, else an
      // underflow, which reads as zero.
      std::size_t lead = int_start;
      while (lead < int_end && text_[lead] == '0') ++lead;
      // Digits before the point, leading zeros left out. 1e400 gives 1 + 400 and is refused;
      // 1e-400 gives 1 - 400 and reads as zero; 0.5e400 gives 0 + 400 and is refused.
      const auto int_digits = static_cast<std::int64_t>(int_end - lead);
      if (int_digits + exponent > 0) return fail_after("number out of range");
      value = negative ? -0.0 : 0.0;
    }
    out.v = value;
    return true;
  }

  // Only a view: the line must outlive the reader.
  std::string_view text_;
  // Index of the next byte to look at, which is also the number of bytes read so far.
  std::size_t pos_ = 0;
  // Arrays and objects now open; enter() raises it and a completed close lowers it.
  int depth_ = 0;
  std::string error_;
};

// Null passes for OptionalText, so "token":null is accepted and optional_text_of() later turns it
// into an absent value.
bool type_fits(FieldKind kind, const JsonValue& value) {
  switch (kind) {
    case FieldKind::Text: return std::holds_alternative<std::string>(value.v);
    case FieldKind::OptionalText:
      return std::holds_alternative<std::string>(value.v) || std::holds_alternative<std::nullptr_t>(value.v);
    case FieldKind::AnyValue: return true;
  }
  return false;
}

// Used for optional fields too, so their error also asks for a string and does not mention null.
std::string invalid_type_text(const JsonValue& value) {
  return fmt::format("invalid type: {}, expected a string", found_text(value));
}

std::string count_text(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

using CommandFields = std::vector<const JsonValue*>;  // by field, null where absent

// Needs a field that was present and passed type_fits() as Text; std::get would throw on another
// kind.
std::string text_of(const JsonValue* v) { return std::get<std::string>(v->v); }
// Two kinds of absence meet here: a null pointer when an object left the field out, and a JSON
// null written in either form.
std::optional<std::string> optional_text_of(const JsonValue* v) {
  if (v == nullptr || std::holds_alternative<std::nullptr_t>(v->v)) return std::nullopt;
  return std::get<std::string>(v->v);
}

// Relies on one of the fields_from functions having checked presence and kinds. Case numbers are
// rows of kCommands and the indexes into `f` follow that row's fields, so a change to the table
// must be repeated here.
HelperCommand make_command(std::size_t tag, const CommandFields& f) {
  switch (tag) {
    case 0: return OpenSession{text_of(f[0])};
    case 1: return UpdateState{text_of(f[0])};
    case 2: return UpdateStateQueued{text_of(f[0])};
    case 3: return CloseSession{};
    case 4: return SendCheckout{text_of(f[0])};
    case 5: return RevokeCheckout{text_of(f[0])};
    case 6: return CheckoutDeleteAck{text_of(f[0])};
    // Copies the whole JSON value, whatever its kind.
    case 7: return PairMsg{*f[0]};
    case 8: return SendBundle{text_of(f[0])};
    case 9: return L2capMode{text_of(f[0]), optional_text_of(f[1]), optional_text_of(f[2])};
    case 10: return SetPin{optional_text_of(f[0]), optional_text_of(f[1])};
    case 11: return StartPairing{};
    case 12: return CancelPairing{};
    case 13: return ListPaired{};
    case 14: return Forget{text_of(f[0])};
    // Row 15 lands here, and so would any row added without a case of its own.
    default: return Shutdown{};
  }
}

// Second stage, object form: the kept members in their order, then the missing required fields.
std::expected<CommandFields, std::string> fields_from_members(const CommandSpec& spec,
                                                       const std::vector<std::pair<std::string, JsonValue>>& members) {
  CommandFields fields(spec.fields.size(), nullptr);
  // Going through the members, not the spec, makes the first faulty one in the line's order decide
  // the error. A key that matches no field is ignored.
  for (const auto& [key, value] : members) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].name != key) continue;
      // Tested before the kind, so a repeated field is a duplicate even if its second value is
      // mistyped. A null value counts as seen too, since the pointer to it is not null.
      if (fields[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", key));
      if (!type_fits(spec.fields[i].kind, value)) return std::unexpected(invalid_type_text(value));
      fields[i] = &value;
    }
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    // Reached only when no member was at fault; the first missing field in spec order is named.
    if (fields[i] == nullptr && spec.fields[i].kind != FieldKind::OptionalText) {
      return std::unexpected(fmt::format("missing field `{}`", spec.fields[i].name));
    }
  }
  return fields;
}

// Second stage, array form: the fields by position, all present.
std::expected<CommandFields, std::string> fields_from_elements(const CommandSpec& spec, const std::vector<JsonValue>& elements) {
  const std::size_t want = spec.fields.size();
  CommandFields fields(want, nullptr);
  for (std::size_t i = 0; i < want; ++i) {
    // The length is tested place by place, so an earlier mistyped element wins over a short list:
    // ["l2cap_mode",5] reports the integer, not the length.
    if (i >= elements.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct variant HelperCommand::{} with {}",
                                         elements.size(), spec.variant, count_text(want)));
    }
    if (!type_fits(spec.fields[i].kind, elements[i])) return std::unexpected(invalid_type_text(elements[i]));
    fields[i] = &elements[i];
  }
  // The tag is not among `elements`, so ["shutdown",1] reports length 1 where 0 elements are
  // expected.
  if (elements.size() > want) {
    return std::unexpected(fmt::format("invalid length {}, expected {} in sequence", elements.size(), count_text(want)));
  }
  return fields;
}

}  // namespace

// Accepts {"type":"forget","device_id":"x"} and ["forget","x"] alike. The first stage reads the
// text and stops at a syntax or tag fault, with its column; the second matches the collected
// values to the command's fields and reports without one. Any failure comes back as the error
// text.
std::expected<HelperCommand, std::string> parse_helper_command(std::string_view line) {
  Reader r(line);
  r.skip_white();
  if (r.at_end()) {
    r.fail_eof("EOF while parsing a value");
    return std::unexpected(r.take_error());
  }
  std::size_t tag = 0;
  // A placeholder: both branches that get as far as the check below assign it.
  std::expected<CommandFields, std::string> fields = std::unexpected(std::string());
  // Kept alive until the command is built: the fields point into them.
  std::vector<std::pair<std::string, JsonValue>> members;
  // Pointers into either vector are taken only after its loop has ended, since growth would move
  // the values.
  std::vector<JsonValue> elements;

  if (r.peek() == '{') {
    r.enter_top();
    // Needed beside `tag`, whose starting value 0 is itself a valid command number.
    bool have_tag = false;
    r.skip_white();
    if (r.at_end()) {
      r.fail_eof("EOF while parsing an object");
      return std::unexpected(r.take_error());
    }
    bool more = true;
    if (r.peek() == '}') r.separator('}', "", "", more);  // the empty object: takes the brace
    while (more) {
      std::string key;
      if (!r.parse_key(key)) return std::unexpected(r.take_error());
      if (key == "type") {
        // Reported straight after the second key, before its colon or value is looked at.
        if (have_tag) {
          r.fail_after("duplicate field `type`");
          return std::unexpected(r.take_error());
        }
        if (!r.expect_colon("EOF while parsing an object") || !r.parse_tag(tag)) return std::unexpected(r.take_error());
        have_tag = true;
      } else {
        // The tag may come last, so it is not yet known which members matter. All are read in
        // full, and a syntax fault in an unknown one still rejects the line.
        JsonValue value;
        if (!r.expect_colon("EOF while parsing an object") || !r.parse_value(value)) {
          return std::unexpected(r.take_error());
        }
        // Appended and not merged, so that fields_from_members() can see repeats and the original
        // order.
        members.emplace_back(std::move(key), std::move(value));
      }
      if (!r.separator('}', "EOF while parsing an object", "expected `,` or `}`", more)) {
        return std::unexpected(r.take_error());
      }
    }
    if (!have_tag) {
      // The closing brace has been read by now, so {} reports column 2.
      r.fail_after("missing field `type`");
      return std::unexpected(r.take_error());
    }
    fields = fields_from_members(kCommands[tag], members);
  } else if (r.peek() == '[') {
    r.enter_top();
    r.skip_white();
    if (r.at_end()) {
      r.fail_eof("EOF while parsing a list");
      return std::unexpected(r.take_error());
    }
    if (r.peek() == ']') {
      bool more = false;
      // Called just to step over the bracket, so that the error below gives column 2 for [].
      r.separator(']', "", "", more);
      r.fail_after("missing field `type`");
      return std::unexpected(r.take_error());
    }
    if (!r.parse_tag(tag)) return std::unexpected(r.take_error());
    bool more = false;
    if (!r.separator(']', "EOF while parsing a list", "expected `,` or `]`", more)) return std::unexpected(r.take_error());
    while (more) {
      elements.emplace_back();
      if (!r.parse_value(elements.back()) ||
          !r.separator(']', "EOF while parsing a list", "expected `,` or `]`", more)) {
        return std::unexpected(r.take_error());
      }
    }
    fields = fields_from_elements(kCommands[tag], elements);
  } else {
    // The value is read whole before its kind is refused, so a syntax fault inside it is reported
    // instead.
    JsonValue value;
    if (!r.parse_value(value)) return std::unexpected(r.take_error());
    r.fail_after(fmt::format("invalid type: {}, expected internally tagged enum HelperCommand", found_text(value)));
    return std::unexpected(r.take_error());
  }

  // Comes before the look at trailing text: {"type":"forget"} x reports the missing `device_id`,
  // not the x.
  if (!fields) return std::unexpected(fields.error());
  r.skip_white();
  if (!r.at_end()) {
    r.fail_here("trailing characters");
    return std::unexpected(r.take_error());
  }
  // The values are copied into the command, so it does not depend on `members` or `elements`,
  // which end here.
  return make_command(tag, *fields);
}

}  // namespace palisor::ble_helper::wire
