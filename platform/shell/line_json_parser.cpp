#include "platform/shell/line_json_parser.hpp"

#include "platform/text/utf8.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <vector>

namespace palisor::shell {
namespace {

using Json = nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Overwrites the whole buffer of `text` (its capacity, the short-string buffer included).
void cleanse(std::string& text) { OPENSSL_cleanse(text.data(), text.capacity()); }

// The value of four hexadecimal digits at `at`, or -1.
int hex4(const char* at, const char* end) {
  if (end - at < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = at[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `at` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(const char* at, const char* end) {
  const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(at[i]); };
  const auto follows = [&](std::ptrdiff_t i, unsigned char low, unsigned char high) {
    return end - at > i && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The code point of the escape "\u…" (with its low half when it is a high surrogate) at `at`,
// which points at the "u"; `at` moves past it. -1 for a malformed escape. A surrogate half
// without its partner (what a page's JSON.stringify writes for a string cut inside a character
// outside the BMP) reads as U+FFFD, so the call keeps its id and is answered.
std::int64_t unicode_escape(const char*& at, const char* end) {
  constexpr std::int64_t kReplacement = 0xFFFD;
  const int first = hex4(at + 1, end);
  if (first < 0) return -1;
  at += 5;
  if (first >= 0xDC00 && first <= 0xDFFF) return kReplacement;
  if (first < 0xD800 || first > 0xDBFF) return first;
  if (end - at < 2 || at[0] != '\\' || at[1] != 'u') return kReplacement;
  const int second = hex4(at + 2, end);
  if (second < 0) return -1;
  // Another escape that is not the low half stays for the next read.
  if (second < 0xDC00 || second > 0xDFFF) return kReplacement;
  at += 6;
  return 0x10000 + ((static_cast<std::int64_t>(first) - 0xD800) << 10) + (second - 0xDC00);
}

// The C locale, for the rare double that from_chars cannot give (see read_number).
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

class LineParser {
 public:
  LineParser(std::string_view text, int max_depth, LineText form)
      : at_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), compacted_(form == LineText::Compacted) {}

  std::expected<void, LineJsonError> run(Json& root) {
    auto parsed = parse_into(root);
    if (!parsed) wipe_json_strings(root);
    return parsed;
  }

 private:
  std::expected<void, LineJsonError> parse_into(Json& root) {
    constexpr auto kNotJson = LineJsonError::NotJson;
    std::vector<Json*> open;  // the arrays and objects not yet closed, innermost last
    Json* slot = &root;       // where the next value goes
    skip_space();
    for (;;) {
      if (at_ == end_) return std::unexpected(kNotJson);
      const char c = *at_;
      if (c == '{' || c == '[') {
        if (static_cast<int>(open.size()) >= max_depth_) return std::unexpected(LineJsonError::TooDeep);
        const bool object = c == '{';
        ++at_;
        *slot = Json(object ? Json::value_t::object : Json::value_t::array);
        open.push_back(slot);
        skip_space();
        if (at_ != end_ && *at_ == (object ? '}' : ']')) {
          ++at_;
          open.pop_back();
        } else {
          slot = next_slot(*open.back());
          if (slot == nullptr) return std::unexpected(kNotJson);
          continue;
        }
      } else if (c == '"') {
        *slot = Json(Json::value_t::string);
        if (!read_string(slot->get_ref<Json::string_t&>())) return std::unexpected(kNotJson);
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!read_literal(*slot)) return std::unexpected(kNotJson);
      } else if (!read_number(*slot)) {
        return std::unexpected(kNotJson);
      }
      // A value is complete: close what ends here, then go on to the next element.
      for (;;) {
        skip_space();
        if (open.empty()) {
          if (at_ != end_) return std::unexpected(kNotJson);
          return {};
        }
        if (at_ == end_) return std::unexpected(kNotJson);
        Json& container = *open.back();
        if (*at_ == (container.is_object() ? '}' : ']')) {
          ++at_;
          open.pop_back();
          continue;
        }
        if (*at_ != ',') return std::unexpected(kNotJson);
        ++at_;
        skip_space();
        slot = next_slot(container);
        if (slot == nullptr) return std::unexpected(kNotJson);
        break;
      }
    }
  }

  void skip_space() {
    while (at_ != end_ && is_space(*at_)) ++at_;
  }

  // The place of the next element of an open container: a new last element of an array, or the
  // member whose name and colon are read here (the member a repeated name already has).
  Json* next_slot(Json& container) {
    if (container.is_array()) return &container.get_ref<Json::array_t&>().emplace_back();
    if (at_ == end_ || *at_ != '"') return nullptr;
    std::string name;
    if (!read_string(name)) {
      cleanse(name);
      return nullptr;
    }
    Json& member = container.get_ref<Json::object_t&>()[std::move(name)];
    cleanse(name);  // what a short name left in this string's own buffer
    skip_space();
    if (at_ == end_ || *at_ != ':') return nullptr;
    ++at_;
    skip_space();
    return &member;
  }

  bool read_literal(Json& slot) {
    const auto word = [&](std::string_view text) {
      if (static_cast<std::size_t>(end_ - at_) < text.size() || std::memcmp(at_, text.data(), text.size()) != 0) {
        return false;
      }
      at_ += text.size();
      return true;
    };
    if (word("true")) {
      slot = true;
    } else if (word("false")) {
      slot = false;
    } else if (word("null")) {
      slot = nullptr;
    } else {
      return false;
    }
    return true;
  }

  // Reads the string token at the opening quote into `out` (empty): checked and measured first,
  // then written once into storage of its final size, so no shorter copy is left behind anywhere.
  bool read_string(std::string& out) {
    const char* const begin = at_ + 1;
    const char* q = begin;
    std::size_t length = 0;
    bool escapes = false;
    for (;;) {
      if (q == end_) return false;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++q;
        ++length;
      } else if (c == '\\') {
        escapes = true;
        if (++q == end_) return false;
        switch (*q) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++q;
            ++length;
            break;
          case 'u': {
            const std::int64_t code_point = unicode_escape(q, end_);
            if (code_point < 0) return false;
            length += utf8::encoded_length(static_cast<std::uint32_t>(code_point));
            break;
          }
          default:
            // The compacted text's short forms of a control character: `\0`, or it after the backslash.
            if (!compacted_ || (*q != '0' && (static_cast<unsigned char>(*q) == 0 || static_cast<unsigned char>(*q) >= 0x20))) {
              return false;
            }
            ++q;
            ++length;
        }
      } else {
        const std::size_t n = utf8_sequence(q, end_);
        if (n == 0) return false;
        q += n;
        length += n;
      }
    }
    at_ = q + 1;
    if (!escapes) {
      out.assign(begin, static_cast<std::size_t>(q - begin));
      return true;
    }
    out.resize(length);
    char* put = out.data();
    for (const char* r = begin; r != q;) {
      if (*r != '\\') {
        *put++ = *r++;
        continue;
      }
      ++r;
      switch (*r) {
        case 'b': *put++ = '\b'; ++r; break;
        case 'f': *put++ = '\f'; ++r; break;
        case 'n': *put++ = '\n'; ++r; break;
        case 'r': *put++ = '\r'; ++r; break;
        case 't': *put++ = '\t'; ++r; break;
        case 'u': put += utf8::encode(static_cast<std::uint32_t>(unicode_escape(r, q)), put); break;
        case '0': *put++ = '\0'; ++r; break;  // the compacted text's U+0000
        default: *put++ = *r++; break;  // '"', '\\', '/' and the compacted text's control characters
      }
    }
    return true;
  }

  // A number of the JSON grammar, read as the library reads it.
  bool read_number(Json& slot) {
    const char* const begin = at_;
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const auto digits = [&] {
      const char* first = at_;
      while (at_ != end_ && is_digit(*at_)) ++at_;
      return at_ != first;
    };
    if (at_ == end_ || !is_digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      digits();
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      integral = false;
      ++at_;
      if (!digits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    if (integral) {
      if (negative) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(begin, at_, value);
        if (error == std::errc() && end == at_) {
          slot = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(begin, at_, value);
        if (error == std::errc() && end == at_) {
          slot = value;
          return true;
        }
      }
    }
    // Any other number is a double; one too large for it is refused, one too small is what
    // strtod makes of it (from_chars leaves such a value unset).
    double value = 0;
    const auto [end, error] = std::from_chars(begin, at_, value);
    if (error == std::errc::result_out_of_range) {
      const std::string text(begin, at_);
      const locale_t c = c_locale();
      value = c != static_cast<locale_t>(0) ? ::strtod_l(text.c_str(), nullptr, c) : std::strtod(text.c_str(), nullptr);
    } else if (error != std::errc() || end != at_) {
      return false;
    }
    if (!std::isfinite(value)) return false;
    slot = value;
    return true;
  }

  const char* at_;
  const char* const end_;
  const int max_depth_;
  const bool compacted_;
};

}  // namespace

std::expected<void, LineJsonError> parse_line_json(std::string_view text, int max_depth, nlohmann::json& value,
                                                   LineText form) {
  return LineParser(text, max_depth, form).run(value);
}

void wipe_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    cleanse(value.get_ref<Json::string_t&>());
  } else if (value.is_array() || value.is_object()) {
    for (Json& element : value) wipe_json_strings(element);
  }
}

}  // namespace palisor::shell
