// InputLines: the bytes of the headless shell's input not yet acted on, split into lines.
// A line longer than the limit is refused as it arrives and never kept; its length counts each
// escape of a JSON string as what it decodes to (`\"` one byte, `\u00e9` two), so a text within
// the limit fits whatever its escapes (a line then takes at most six times the limit). The head
// of a refused line is kept for its refusal, which names the call it can read there. Every byte that leaves the
// buffer (a line acted on, storage moved while growing or given back) is wiped first, so no copy of
// an input line (which may hold a passphrase) outlives its use. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::shell {

// How much of a refused line's start is kept for its refusal.
inline constexpr std::size_t kLineHeadBytes = 4096;

class InputLines {
 public:
  explicit InputLines(std::size_t max_line_bytes);
  ~InputLines();  // wipes and frees the storage
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  enum class Read {
    Data,      // bytes were added (or dropped as part of a refused line)
    End,       // the input ended (or cannot be read any more)
    Overlong,  // the unfinished line grew past the limit: it is dropped up to its line feed
  };
  // Reads once from `fd`, which the caller saw readable; call only while next() answers nothing.
  Read read_from(int fd);
  // Adds bytes read elsewhere (the caller wipes its copy); call only while next() answers nothing.
  Read add(const char* bytes, std::size_t size);
  // The input ended: the unterminated rest becomes the last line.
  void end();

  struct Line {
    std::string_view text;  // without its line feed; valid until pop() or read_from()
    bool overlong = false;  // longer than the limit: refuse it, do not parse it
  };
  // The next whole line, or the unterminated rest once the input ended.
  std::optional<Line> next();
  // The first bytes (at most kLineHeadBytes) of the line refused last, for its refusal; the caller
  // wipes them.
  std::string take_refused_head();
  // Drops the line next() answered, wiping it and its line feed.
  void pop();

  // Whether the unfinished line held now is at least `bytes` long (a long line is arriving).
  bool partial_at_least(std::size_t bytes) const { return end_ - begin_ >= bytes; }
  // Gives large storage back once nothing is held (after a long line).
  void release_if_idle();
  // Mutable access to the bytes of the line next() answered, for wiping them in place.
  char* line_data() { return data_ + begin_; }

 private:
  void make_room(std::size_t bytes);
  void count_escapes(std::size_t from, std::size_t to);  // in [from, to) of the line begun
  // What the line begun decodes to up to `end` (scanned_), an escape not ended there as one byte.
  std::size_t counted(std::size_t end) const {
    return end - begin_ - escaped_ - (escape_ > 0 ? static_cast<std::size_t>(escape_) - 1 : 0);
  }
  void keep_refused_head(std::size_t end);
  Read added(std::size_t bytes);  // takes the `bytes` just placed at end_
  bool refuse_leftover();         // an unfinished line left past the limit: dropped
  void drop(std::size_t up_to);  // wipes and drops [begin_, up_to)
  void release();

  std::size_t max_line_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // first byte not yet acted on
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line feed
  std::size_t line_end_ = 0;  // end of the line next() answered; its line feed follows unless at end_
  bool discarding_ = false;   // inside a refused line, until its line feed
  bool ended_ = false;
  // Of the line begun, up to scanned_: what its escapes take beyond what they decode to, and the
  // escape not ended at scanned_ (0: none; else the bytes it took so far: its backslash, `u`, digits).
  std::size_t escaped_ = 0;
  int escape_ = 0;
  std::uint32_t code_unit_ = 0;
  std::string refused_head_;
};

}  // namespace palisor::shell
