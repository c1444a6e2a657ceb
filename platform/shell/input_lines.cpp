#include "platform/shell/input_lines.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace palisor::shell {
namespace {

constexpr std::size_t kReadBytes = 64u << 10;  // the least room one read gets (a pipe's size)

// The UTF-8 bytes one \\u escape's code unit decodes to (half a surrogate pair: half of four).
std::size_t decoded_bytes(std::uint32_t unit) {
  if (unit < 0x80) return 1;
  if (unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF)) return 2;
  return 3;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

InputLines::InputLines(std::size_t max_line_bytes) : max_line_(max_line_bytes) {}

InputLines::~InputLines() {
  release();
  OPENSSL_cleanse(refused_head_.data(), refused_head_.size());
}

void InputLines::release() {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_ + begin_, end_ - begin_);  // every byte outside these was wiped already
    ::operator delete(data_);
  }
  data_ = nullptr;
  capacity_ = begin_ = end_ = scanned_ = line_end_ = 0;
  escaped_ = 0;
  escape_ = 0;
}

// Drops the line begun, or what arrived of it (to its line feed, or to end_).
void InputLines::drop(std::size_t up_to) {
  OPENSSL_cleanse(data_ + begin_, up_to - begin_);
  begin_ = up_to;
  scanned_ = std::max(scanned_, begin_);
  escaped_ = 0;
  escape_ = 0;
  if (begin_ == end_) begin_ = end_ = scanned_ = 0;  // all of it was wiped: start again at the front
}

// Counts the escapes in [from, to) of the line begun. Only a backslash begins one: outside a
// string it is not JSON, and the parse refuses the line whatever it counts.
void InputLines::count_escapes(std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to;) {
    if (escape_ == 0) {
      const void* found = std::memchr(data_ + at, '\\', to - at);
      if (found == nullptr) return;
      at = static_cast<std::size_t>(static_cast<const char*>(found) - data_) + 1;
      escape_ = 1;
      continue;
    }
    const char c = data_[at];
    if (escape_ == 1) {
      ++at;
      if (c == 'u') {
        escape_ = 2;
        code_unit_ = 0;
      } else {
        ++escaped_;  // two bytes for one
        escape_ = 0;
      }
      continue;
    }
    const int digit = hex_value(c);
    if (digit < 0) {  // not an escape JSON has: counted as the bytes it takes
      escape_ = 0;
      continue;
    }
    ++at;
    code_unit_ = code_unit_ * 16 + static_cast<std::uint32_t>(digit);
    if (++escape_ == 6) {
      escaped_ += 6 - decoded_bytes(code_unit_);
      escape_ = 0;
    }
  }
}

std::string InputLines::take_refused_head() {
  std::string head = refused_head_;
  OPENSSL_cleanse(refused_head_.data(), refused_head_.size());
  refused_head_.clear();
  return head;
}

// Keeps the start of the line begun, up to `end`, for its refusal.
void InputLines::keep_refused_head(std::size_t end) {
  OPENSSL_cleanse(refused_head_.data(), refused_head_.size());
  refused_head_.assign(data_ + begin_, std::min(end - begin_, kLineHeadBytes));
}

void InputLines::make_room(std::size_t bytes) {
  if (capacity_ - end_ >= bytes) return;
  if (begin_ > 0) {  // move the unfinished line to the front and wipe where its bytes were
    const std::size_t held = end_ - begin_;
    std::memmove(data_, data_ + begin_, held);
    OPENSSL_cleanse(data_ + held, end_ - held);
    scanned_ -= begin_;
    begin_ = 0;
    end_ = held;
    if (capacity_ - end_ >= bytes) return;
  }
  // Doubling, though never much past the longest line the limit lets in (six bytes a counted one).
  const std::size_t capacity = std::max(std::min(capacity_ * 2, 6 * max_line_ + 2 * kReadBytes), end_ + bytes);
  char* grown = static_cast<char*>(::operator new(capacity));
  if (end_ > 0) std::memcpy(grown, data_, end_);
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, end_);
    ::operator delete(data_);
  }
  data_ = grown;
  capacity_ = capacity;
}

bool InputLines::refuse_leftover() {
  if (discarding_ || counted(end_) <= max_line_) return false;
  keep_refused_head(end_);
  drop(end_);
  release();
  discarding_ = true;
  return true;
}

InputLines::Read InputLines::read_from(int fd) {
  if (ended_) return Read::End;
  if (refuse_leftover()) return Read::Overlong;
  make_room(kReadBytes);
  ssize_t n;
  do {
    n = ::read(fd, data_ + end_, capacity_ - end_);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Data;
  if (n <= 0) {
    end();
    return Read::End;
  }
  return added(static_cast<std::size_t>(n));
}

InputLines::Read InputLines::add(const char* bytes, std::size_t size) {
  if (ended_) return Read::End;
  if (refuse_leftover()) return Read::Overlong;
  if (size == 0) return Read::Data;
  make_room(std::max(size, kReadBytes));
  std::memcpy(data_ + end_, bytes, size);
  return added(size);
}

void InputLines::end() {
  if (ended_) return;
  ended_ = true;
  if (discarding_) drop(end_);
  discarding_ = false;
}

InputLines::Read InputLines::added(std::size_t bytes) {
  end_ += bytes;
  const void* found = std::memchr(data_ + scanned_, '\n', end_ - scanned_);
  const std::size_t newline = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : end_;
  if (discarding_) {  // the refused line goes on up to its line feed
    if (found == nullptr) {
      drop(end_);
      return Read::Data;
    }
    drop(newline + 1);
    discarding_ = false;
    return Read::Data;
  }
  count_escapes(scanned_, newline);
  scanned_ = newline;
  if (counted(newline) <= max_line_) return Read::Data;
  // The line is too long: nothing of it is kept but its head, and its storage is given back.
  keep_refused_head(newline);
  if (found != nullptr) {
    drop(newline + 1);
  } else {
    drop(end_);
    discarding_ = true;
  }
  if (begin_ == end_) release();
  return Read::Overlong;
}

std::optional<InputLines::Line> InputLines::next() {
  if (discarding_ || begin_ == end_) return std::nullopt;
  if (scanned_ < end_) {
    const void* found = std::memchr(data_ + scanned_, '\n', end_ - scanned_);
    const std::size_t newline =
        found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : end_;
    count_escapes(scanned_, newline);
    scanned_ = newline;
  }
  if (scanned_ == end_ && !ended_) return std::nullopt;  // unfinished
  line_end_ = scanned_;
  return Line{std::string_view(data_ + begin_, line_end_ - begin_), counted(line_end_) > max_line_};
}

void InputLines::pop() { drop(std::min(line_end_ + 1, end_)); }

void InputLines::release_if_idle() {
  if (begin_ == end_ && capacity_ > 4 * kReadBytes) release();
}

}  // namespace palisor::shell
