// The compacted form of an input line, written as its bytes come; the escapes read as the line
// reader reads them (line_json_parser.cpp: a surrogate half without its partner is U+FFFD, and an
// escape after a high half that is not its low half is read anew).
#include "platform/shell/line_compactor.hpp"

#include "platform/text/utf8.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace palisor::shell {
namespace {

constexpr std::size_t kReplacementBytes = 3;  // U+FFFD, what a surrogate half alone reads as

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four digits at `digits`, or -1 when one is not hexadecimal.
std::int32_t unit_of(const char* digits) {
  std::int32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(digits[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(std::int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(std::int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char* pair_written(std::int32_t high, std::int32_t low, char* put) {
  return put + utf8::encode(static_cast<std::uint32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)), put);
}

}  // namespace

LineCompactor::~LineCompactor() { forget_held(); }

void LineCompactor::reset() {
  forget_held();
  in_string_ = false;
  counted_ = 0;
}

void LineCompactor::forget_held() {
  OPENSSL_cleanse(held_, sizeof held_);
  held_size_ = 0;
  high_ = false;
}

std::size_t LineCompactor::add(const char* bytes, std::size_t size, char* out) {
  char* put = out;
  const char* at = bytes;
  const char* const end = bytes + size;
  while (at != end) {
    if (!in_string_) {
      const void* quote = std::memchr(at, '"', static_cast<std::size_t>(end - at));
      const char* stop = quote != nullptr ? static_cast<const char*>(quote) + 1 : end;
      std::memcpy(put, at, static_cast<std::size_t>(stop - at));
      put += stop - at;
      counted_ += static_cast<std::size_t>(stop - at);
      at = stop;
      in_string_ = quote != nullptr;
      continue;
    }
    if (held_size_ > 0) {
      put = escape_byte(*at++, put);
      continue;
    }
    const char* run = at;
    while (at != end && *at != '"' && *at != '\\') ++at;
    std::memcpy(put, run, static_cast<std::size_t>(at - run));
    put += at - run;
    counted_ += static_cast<std::size_t>(at - run);
    if (at == end) break;
    const std::size_t took = *at == '\\' ? whole_escape(at, end, put) : 0;
    at += took;
    if (took == 0) put = string_byte(*at++, put);
  }
  return static_cast<std::size_t>(put - out);
}

// An escape whose bytes all stand at `at`, written at once (most are): answers the bytes it took,
// or 0 when they do not all stand there, or it is faulty, and the bytes go one by one.
std::size_t LineCompactor::whole_escape(const char* at, const char* end, char*& put) {
  if (end - at < 2) return 0;
  switch (at[1]) {
    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
      *put++ = '\\';
      *put++ = at[1];
      ++counted_;
      return 2;
    case '/':
      *put++ = '/';
      ++counted_;
      return 2;
    case 'u': break;
    default: return 0;
  }
  const std::int32_t unit = end - at >= 6 ? unit_of(at + 2) : -1;
  if (unit < 0) return 0;
  if (!is_high(unit)) {
    put = unit_written(unit, at, put);
    return 6;
  }
  if (end - at < 12) return 0;
  const bool escape_follows = at[6] == '\\' && at[7] == 'u';
  const std::int32_t next = escape_follows ? unit_of(at + 8) : -1;
  if (escape_follows && next < 0) return 0;
  if (is_low(next)) {
    char* const written = pair_written(unit, next, put);
    counted_ += static_cast<std::size_t>(written - put);
    put = written;
    return 12;
  }
  // The high half stands alone; what follows it is read anew.
  std::memcpy(put, at, 6);
  put += 6;
  counted_ += kReplacementBytes;
  return 6;
}

// What is held back at the end of a line is in a string the line does not close, a fault as it
// stands: it is written as it came.
std::size_t LineCompactor::finish(char* out) {
  char* put = out;
  if (high_) {
    put = put_held(6, put);
    counted_ += kReplacementBytes;
  }
  counted_ += held_size_;
  put = put_held(held_size_, put);
  forget_held();
  return static_cast<std::size_t>(put - out);
}

// Copies the first `bytes` held back to `put` and keeps the rest at the front.
char* LineCompactor::put_held(std::size_t bytes, char* put) {
  std::memcpy(put, held_, bytes);
  std::memmove(held_, held_ + bytes, held_size_ - bytes);
  held_size_ -= bytes;
  OPENSSL_cleanse(held_ + held_size_, sizeof held_ - held_size_);
  return put + bytes;
}

// A byte of a string outside any escape.
char* LineCompactor::string_byte(char c, char* put) {
  if (c == '\\') {
    held_[0] = c;
    held_size_ = 1;
    return put;
  }
  in_string_ = c != '"';
  *put++ = c;
  ++counted_;
  return put;
}

// An escape JSON does not have, or one cut short: `\x` stands for it, counted as the bytes it
// took, so that nothing after it can end it otherwise than in a fault.
char* LineCompactor::faulty_escape(char* put) {
  counted_ += held_size_;
  forget_held();
  *put++ = '\\';
  *put++ = 'x';
  return put;
}

char* LineCompactor::escape_byte(char c, char* put) {
  if (high_ && held_size_ == 6) {  // a whole high half: a low half may follow
    if (c == '\\') {
      held_[held_size_++] = c;
      return put;
    }
    put = put_held(6, put);
    counted_ += kReplacementBytes;
    high_ = false;
    return string_byte(c, put);
  }
  if (high_ && held_size_ == 7) {
    if (c == 'u') {
      held_[held_size_++] = c;
      return put;
    }
    put = put_held(6, put);  // the backslash after it begins an escape of its own
    counted_ += kReplacementBytes;
    high_ = false;
  }
  if (held_size_ == 1) {  // after a backslash
    switch (c) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        forget_held();
        *put++ = '\\';
        *put++ = c;
        ++counted_;
        return put;
      case '/':
        forget_held();
        *put++ = '/';
        ++counted_;
        return put;
      case 'u':
        held_[held_size_++] = c;
        return put;
      default:
        ++held_size_;
        if (c == '\0') {
          // The backslash and the NUL stand for the fault themselves (the compacted text reads no
          // NUL after a backslash), no longer than they came; the NUL stays for the loop's refusal.
          counted_ += held_size_;
          forget_held();
          *put++ = '\\';
          *put++ = c;
          return put;
        }
        // Nothing after `\x` changes its fault, so the byte is not written.
        return faulty_escape(put);
    }
  }
  // The digits of a \u escape: of the first, or of the one after a high half.
  if (hex_value(c) < 0) {
    if (high_) {
      put = put_held(6, put);
      counted_ += kReplacementBytes;
      high_ = false;
    }
    put = faulty_escape(put);
    return string_byte(c, put);
  }
  held_[held_size_++] = c;
  if (held_size_ == 6 && !high_) {
    const std::int32_t unit = unit_of(held_ + 2);
    if (is_high(unit)) {
      high_ = true;
      return put;
    }
    put = unit_written(unit, held_, put);
    forget_held();
    return put;
  }
  if (held_size_ == 12) {
    const std::int32_t next = unit_of(held_ + 8);
    if (is_low(next)) {
      char* const written = pair_written(unit_of(held_ + 2), next, put);
      counted_ += static_cast<std::size_t>(written - put);
      forget_held();
      return written;
    }
    // The high half stands alone; the escape after it is read anew.
    put = put_held(6, put);
    counted_ += kReplacementBytes;
    high_ = is_high(next);
    if (high_) return put;
    put = unit_written(next, held_, put);
    forget_held();
    return put;
  }
  return put;
}

// The \u escape of six bytes at `escape`, whose code unit is not a high half.
char* LineCompactor::unit_written(std::int32_t unit, const char* escape, char* put) {
  if (is_low(unit)) {  // alone: U+FFFD, and no shorter than its escape
    counted_ += kReplacementBytes;
    std::memcpy(put, escape, 6);
    return put + 6;
  }
  ++counted_;
  char short_escape = 0;
  switch (unit) {
    case '\b': short_escape = 'b'; break;
    case '\f': short_escape = 'f'; break;
    case '\n': short_escape = 'n'; break;
    case '\r': short_escape = 'r'; break;
    case '\t': short_escape = 't'; break;
    case '"': short_escape = '"'; break;
    case '\\': short_escape = '\\'; break;
    case 0: short_escape = '0'; break;
    default:
      if (unit < 0x20) short_escape = static_cast<char>(unit);
  }
  if (short_escape != 0) {
    *put++ = '\\';
    *put++ = short_escape;
    return put;
  }
  const std::size_t written = utf8::encode(static_cast<std::uint32_t>(unit), put);
  counted_ += written - 1;
  return put + written;
}

}  // namespace palisor::shell
