// LineCompactor: how the headless shell's reader keeps an input line, written through this as its
// bytes come. Each escape of a string that has a shorter form is written in it (`\u0041` as "A",
// `\u00e9` as its two bytes, a surrogate pair as its four, `\/` as "/", `\u0022` as `\"`); a control
// character that JSON writes only as `\u0001` is written as a backslash and the character itself
// (U+0000 as `\0`), which only the compacted text reads (LineText::Compacted). The line then takes
// at most two bytes for each byte it decodes to. Everything else is written as it came; a faulty
// escape is written `\x`, a fault in the compacted text too, so the compacted line reads to the same
// value as the line, or is refused as it is; a NUL byte stays where it stands. It counts what the
// line decodes to, the line's bound: its bytes outside strings as they stand, a string's as it
// decodes. The reader's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace palisor::shell {

class LineCompactor {
 public:
  // The most bytes an unfinished escape holds back (a high surrogate and all but the last digit of
  // the escape after it), and so the most a write answers beyond the bytes it was given.
  static constexpr std::size_t kMostHeld = 12;

  LineCompactor() = default;
  ~LineCompactor();  // wipes what it holds back
  LineCompactor(const LineCompactor&) = delete;
  LineCompactor& operator=(const LineCompactor&) = delete;

  // Writes the compacted form of the next `size` bytes of the line (no line feed) at `out`, which
  // has room for `size + kMostHeld`; answers how many bytes it wrote.
  std::size_t add(const char* bytes, std::size_t size, char* out);
  // The line ended: writes the escape held back as it came, at `out` (room for kMostHeld).
  std::size_t finish(char* out);
  // What the line decodes to so far, an escape held back not counted yet.
  std::size_t counted() const { return counted_; }
  // Forgets the line, wiping what it holds back, for the next one.
  void reset();

 private:
  std::size_t whole_escape(const char* at, const char* end, char*& put);
  char* string_byte(char c, char* put);
  char* escape_byte(char c, char* put);
  char* unit_written(std::int32_t unit, const char* escape, char* put);
  char* put_held(std::size_t bytes, char* put);
  char* faulty_escape(char* put);
  void forget_held();

  bool in_string_ = false;
  // An escape not ended yet: its bytes so far; `high_` when they begin with a whole high surrogate.
  char held_[kMostHeld] = {};
  std::size_t held_size_ = 0;
  bool high_ = false;
  std::size_t counted_ = 0;
};

}  // namespace palisor::shell
