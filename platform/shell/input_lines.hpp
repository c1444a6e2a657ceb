// InputLines: the whole lines of the headless shell's input that the loop took from its reader
// (HeadlessInput) and has not acted on yet, as the reader keeps them: compacted, each within the
// line bound. Every byte that leaves it (a line acted on, storage given back) is wiped first, so no
// copy of an input line (which may hold a passphrase) outlives its use. The loop's thread only.
#pragma once

#include "platform/shell/wiped_buffer.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace palisor::shell {

class InputLines {
 public:
  // Takes the first `bytes` of `from`: whole lines, or the unterminated rest once the input ended.
  // The storage of the larger part is moved, not copied (WipedBuffer::split_front_into).
  void take(WipedBuffer& from, std::size_t bytes);
  // The input ended: the unterminated rest becomes the last line.
  void end() { ended_ = true; }

  struct Line {
    std::string_view text;  // without its line feed; valid until pop() or take()
  };
  // The next whole line, or the unterminated rest once the input ended.
  std::optional<Line> next();
  // Drops the line next() answered, wiping it and its line feed.
  void pop();

  // Gives large storage back once nothing is held (after a long line).
  void release_if_idle();
  // Mutable access to the bytes of the line next() answered, for wiping them in place.
  char* line_data() { return lines_.data() + begin_; }

 private:
  WipedBuffer lines_;
  std::size_t begin_ = 0;     // first byte not yet acted on
  std::size_t line_end_ = 0;  // end of the line next() answered; its line feed follows unless at the end
  bool ended_ = false;
};

}  // namespace palisor::shell
