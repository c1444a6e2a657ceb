// The lines the headless loop took and has not acted on yet.
#include "platform/shell/input_lines.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace palisor::shell {
namespace {

constexpr std::size_t kIdleStorageBytes = 256u << 10;  // kept while nothing is held

}  // namespace

void InputLines::take(WipedBuffer& from, std::size_t bytes) { from.split_front_into(bytes, lines_); }

std::optional<InputLines::Line> InputLines::next() {
  if (begin_ == lines_.size()) return std::nullopt;
  const char* begin = lines_.data() + begin_;
  const void* found = std::memchr(begin, '\n', lines_.size() - begin_);
  if (found == nullptr && !ended_) return std::nullopt;  // unfinished (only before the input's end)
  line_end_ = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - lines_.data())
                               : lines_.size();
  return Line{std::string_view(begin, line_end_ - begin_)};
}

void InputLines::pop() {
  const std::size_t end = line_end_ < lines_.size() ? line_end_ + 1 : line_end_;
  if (end == lines_.size()) {  // the last line held: the storage starts again at its front
    lines_.truncate(0);
    begin_ = line_end_ = 0;
    return;
  }
  OPENSSL_cleanse(lines_.data() + begin_, end - begin_);
  begin_ = end;
}

void InputLines::release_if_idle() {
  if (begin_ == lines_.size() && lines_.capacity() > kIdleStorageBytes) lines_.release();
}

}  // namespace palisor::shell
