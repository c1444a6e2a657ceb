// A recursive-descent reader of our own (DESIGN §9): nlohmann's parser keeps a copy of the token it
// reads for its error texts and builds the tree without a bound, so a long line costs several times
// its size. Here the line is read twice: a first pass checks it and counts what its tree would cost
// (each allocation, together with the place each value takes on the library's destruction stack:
// a container is torn down by moving its values onto a vector of their own) without building
// anything, and only a line within its budget is read again into a tree, every string into a
// buffer of its exact length. A refused line so leaves nothing behind in the reader thread's heap.
// The count takes a repeated member for a member of its own (it holds no keys), so it is never
// below what the tree costs.
#include "companion/helper_line_reader.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace palisor::companion {
namespace {

// What one heap block costs beside its bytes (the allocator's header, rounded up).
constexpr std::size_t kBlock = 16;
// An element of an array: its place in the array and on the destruction stack.
constexpr std::size_t kArraySlot = 2 * sizeof(Json);
// A member of an object: the tree node (its colour and three links) with the key-value pair, and
// the value's place on the destruction stack.
constexpr std::size_t kMemberNode = 32 + sizeof(Json::object_t::value_type) + kBlock + sizeof(Json);
// Strings of up to this many bytes live inside the string object.
constexpr std::size_t kShortString = 15;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the line: with `build` the tree is made, without it only checked and counted.
class HelperLineParser {
 public:
  HelperLineParser(std::string_view text, bool build)
      : text_(text), budget_(text.size() + kHelperLineTreeAllowance), build_(build) {}

  std::expected<Json, std::string> run() {
    Json root;
    skip_white_space();
    if (!value(build_ ? &root : nullptr, 0)) return std::unexpected(std::move(error_));
    skip_white_space();
    if (pos_ != text_.size()) {
      fail(pos_, "trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  bool fail(std::size_t at, std::string_view reason) {
    error_ = fmt::format("{} at {}", reason, json_text_location(text_, at));
    return false;
  }

  // Charges `bytes` of tree against the budget; false (with the fault) once it is spent.
  bool charge(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ <= budget_) return true;
    return fail(pos_, "the line's values need more memory than the line itself");
  }

  void skip_white_space() {
    while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
  }

  bool at_end() const { return pos_ >= text_.size(); }

  // One value into `out`; a null `out` (the counting pass) keeps nothing.
  bool value(Json* out, int depth) {
    if (at_end()) return fail(pos_, "unexpected end of input");
    switch (text_[pos_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(out != nullptr ? &text : nullptr)) return false;
        if (!charge(sizeof(Json::string_t) + kBlock)) return false;
        if (out != nullptr) *out = std::move(text);
        return true;
      }
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Json value, Json* out) {
    if (text_.substr(pos_, word.size()) != word) return fail(pos_, "expected a value");
    pos_ += word.size();
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  bool open(int depth) {
    if (depth > kJsonMaxDepth) return fail(pos_, fmt::format("nesting deeper than {} levels", kJsonMaxDepth));
    ++pos_;
    skip_white_space();
    return true;
  }

  bool object(Json* out, int depth) {
    if (!open(depth) || !charge(sizeof(Json::object_t) + kBlock)) return false;
    Json::object_t* members = nullptr;
    if (out != nullptr) {
      *out = Json::object();
      members = out->get_ptr<Json::object_t*>();
    }
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (at_end()) return fail(pos_, "unexpected end of input");
      if (text_[pos_] != '"') return fail(pos_, "expected a member name");
      std::string key;
      if (!string(members != nullptr ? &key : nullptr)) return false;
      skip_white_space();
      if (at_end()) return fail(pos_, "unexpected end of input");
      if (text_[pos_] != ':') return fail(pos_, "expected ':'");
      ++pos_;
      skip_white_space();
      Json* slot = nullptr;
      if (members != nullptr) {
        auto [member, added] = members->try_emplace(std::move(key));
        if (added && !charge(kMemberNode)) return false;
        member->second = Json();  // a repeated member keeps its last value
        slot = &member->second;
      } else if (!charge(kMemberNode)) {
        return false;
      }
      if (!value(slot, depth)) return false;
      skip_white_space();
      if (at_end()) return fail(pos_, "unexpected end of input");
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return fail(pos_, "expected ',' or '}'");
      ++pos_;
      skip_white_space();
    }
  }

  bool array(Json* out, int depth) {
    if (!open(depth) || !charge(sizeof(Json::array_t) + kBlock)) return false;
    Json::array_t* elements = nullptr;
    if (out != nullptr) {
      *out = Json::array();
      elements = out->get_ptr<Json::array_t*>();
    }
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    // The counting pass grows a capacity of its own as the vector grows its own.
    std::size_t size = 0;
    std::size_t capacity = 0;
    for (;;) {
      if (size == capacity) {
        const std::size_t grown = size == 0 ? 1 : 2 * capacity;
        if (!charge((grown - capacity) * kArraySlot + (size == 0 ? kBlock : 0))) return false;
        if (elements != nullptr) elements->reserve(grown);
        capacity = grown;
      }
      ++size;
      Json* element = nullptr;
      if (elements != nullptr) element = &elements->emplace_back();
      if (!value(element, depth)) return false;
      skip_white_space();
      if (at_end()) return fail(pos_, "unexpected end of input");
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return fail(pos_, "expected ',' or ']'");
      ++pos_;
      skip_white_space();
    }
  }

  // Four hex digits at pos_ (after "\u"), or nothing.
  std::optional<std::uint32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  // A string from its opening quote at pos_, unescaped into `out` (checked only when null), which
  // is given the string's length in the line before any byte is read (the unescaped text is never
  // longer).
  bool string(std::string* out) {
    const std::size_t opening = pos_;
    std::size_t end = pos_ + 1;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    if (end >= text_.size()) return fail(opening, "unterminated string");
    const std::size_t length = end - opening - 1;
    if (length > kShortString && !charge(length + 1 + kBlock)) return false;
    if (out != nullptr) out->reserve(length);
    ++pos_;
    while (pos_ < end) {
      std::size_t plain = pos_;
      while (plain < end) {
        const auto c = static_cast<unsigned char>(text_[plain]);
        if (c < 0x20 || c == '\\' || c >= 0x80) break;
        ++plain;
      }
      if (out != nullptr) out->append(text_.data() + pos_, plain - pos_);
      pos_ = plain;
      if (pos_ == end) break;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20) return fail(pos_, "control character in a string");
      if (c >= 0x80) {
        const utf8::Sequence sequence = utf8::first_sequence(text_.substr(pos_, end - pos_));
        if (!sequence.well_formed) return fail(pos_, "invalid UTF-8 in a string");
        if (out != nullptr) out->append(text_.data() + pos_, sequence.length);
        pos_ += sequence.length;
        continue;
      }
      if (!escape(out)) return false;
    }
    pos_ = end + 1;
    return true;
  }

  // One escape at pos_ (its backslash), appended to `out` unless it is null.
  bool escape(std::string* out) {
    std::string ignored;
    std::string& to = out != nullptr ? *out : ignored;
    const std::size_t at = pos_;
    ++pos_;
    switch (pos_ < text_.size() ? text_[pos_++] : '\0') {
      case '"': to += '"'; return true;
      case '\\': to += '\\'; return true;
      case '/': to += '/'; return true;
      case 'b': to += '\b'; return true;
      case 'f': to += '\f'; return true;
      case 'n': to += '\n'; return true;
      case 'r': to += '\r'; return true;
      case 't': to += '\t'; return true;
      case 'u': break;
      default: return fail(at, "invalid escape in a string");
    }
    const auto unit = hex4();
    if (!unit) return fail(at, "invalid \\u escape in a string");
    std::uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "unpaired surrogate in a string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail(at, "unpaired surrogate in a string");
      pos_ += 2;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail(at, "unpaired surrogate in a string");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    utf8::append(to, cp);  // a pair combined or a lone half refused above: every code point has a form
    return true;
  }

  // A number as JSON writes one; integers that fit keep their kind (unsigned without a sign).
  bool number(Json* out) {
    const std::size_t start = pos_;
    std::size_t at = pos_;
    const auto digit_at = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    if (at < text_.size() && text_[at] == '-') ++at;
    if (!digit_at(at)) return fail(start, "expected a value");
    if (text_[at] == '0') {
      ++at;
    } else {
      while (digit_at(at)) ++at;
    }
    bool integer = true;
    if (at < text_.size() && text_[at] == '.') {
      integer = false;
      ++at;
      if (!digit_at(at)) return fail(at, "invalid number");
      while (digit_at(at)) ++at;
    }
    if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
      integer = false;
      ++at;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (!digit_at(at)) return fail(at, "invalid number");
      while (digit_at(at)) ++at;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at;
    pos_ = at;
    if (integer) {
      if (*first == '-') {
        std::int64_t value = 0;
        if (auto [ptr, ec] = std::from_chars(first, last, value); ec == std::errc() && ptr == last) {
          if (out != nullptr) *out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (auto [ptr, ec] = std::from_chars(first, last, value); ec == std::errc() && ptr == last) {
          if (out != nullptr) *out = value;
          return true;
        }
      }
    }
    // A fraction, an exponent, or an integer beyond 64 bits: the nearest double.
    double value = 0;
    if (auto [ptr, ec] = std::from_chars(first, last, value); ec != std::errc() || ptr != last) {
      return fail(start, "number out of range");
    }
    if (out != nullptr) *out = value;
    return true;
  }

  std::string_view text_;
  std::size_t budget_;
  bool build_;
  std::size_t spent_ = 0;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> read_helper_line(std::string_view line) {
  // Counted first: a line whose tree would pass the budget is refused before any of it is made.
  if (auto counted = HelperLineParser(line, false).run(); !counted) return counted;
  return HelperLineParser(line, true).run();
}

}  // namespace palisor::companion
