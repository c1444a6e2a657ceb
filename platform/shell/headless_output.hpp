// HeadlessOutput: the headless shell's output, one JSON object a line, written whole under one lock
// from any thread, and into a pipe whole or not at all. The loop's own thread may hold its lines
// for one write (flush() sends them). While an exit is pending (begin_ending) no writer waits for
// an output nobody reads: what it does not take is kept in a backlog, in order and bounded (past
// the bound later lines are dropped whole and counted), and the last line waits at most the exit's
// output wait for the rest. The last share of that wait is kept for the end: the line being
// written then is cut and closed by a line feed, and only what the exit owes goes after it. An
// answer to an id (a line of answer_lines.hpp) dropped so leaves its refusal in its place, in room
// of the bound kept for refusals, so no id goes unanswered before the exit line. end_ending()
// resumes the output of an exit refused.
#pragma once

#include "platform/shell/answer_lines.hpp"
#include "platform/shell/ipc.hpp"
#include "platform/shell/shell_operations.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace palisor::shell {

// What the output keeps while an exit is pending: lines, and besides them the refusals of the
// answers dropped and the exit line (tens of thousands of refusals of about 70 bytes).
struct EndingRoom {
  std::size_t lines = std::size_t{60} << 20;
  std::size_t reserved = std::size_t{4} << 20;
};

class HeadlessOutput {
 public:
  // Writes to `out_fd`, which it neither closes nor changes the flags of; `encode` is the shell's
  // Base64 encoder of page answers' bodies. Throws when its wake descriptor cannot be made.
  HeadlessOutput(int out_fd, std::chrono::milliseconds exit_output_wait, const EndingRefusals::Encode& encode,
                 EndingRoom room = {});
  ~HeadlessOutput();
  HeadlessOutput(const HeadlessOutput&) = delete;
  HeadlessOutput& operator=(const HeadlessOutput&) = delete;

  // From now on no writer waits for the output; a writer waiting now stops. Any thread; takes no
  // lock a writer holds.
  void begin_ending();
  // The exit was refused: writers wait for the output again, and what it had not taken goes out
  // first, in order, before this returns (unless another exit is asked meanwhile).
  void end_ending();
  // What the output did not take since the last call, as far as it wrote what stands for it.
  struct Dropped {
    std::size_t lines = 0;      // lines not taken whole (the exit line among them when not written)
    std::size_t cut = 0;        // of those, lines cut after their head, which a line feed the output took closes
    bool open = false;          // the output ends inside one of them: not even its line feed was taken
    std::size_t refused = 0;    // answers among them whose refusal the output took
    std::size_t unrefused = 0;  // answers among them that went without their refusal
    bool last_line = false;     // the exit line was not written
  };
  Dropped take_dropped();

  // Writes one line whole; a held line (`hold`: the loop's thread) waits for flush() unless the
  // held lines would pass one batch.
  void write_line(const OrderedJson& value, bool hold);
  // Writes the lines held, and what waits in the backlog.
  void flush();
  // The reply line of one call; an answer written as text goes in as it is.
  void write_reply(const Json& id, CallAnswer answer, bool hold);
  // The answer line of one page request, a file's bytes read and encoded piece by piece into the
  // output; answers the read's failure, when the file failed before its end (the line is closed
  // after the bytes read so far). A line the ending output gave up reads no more of the file.
  std::optional<std::string> write_response(const Json& id, const PageResponse& response, bool hold);
  // The last line: the held lines and `line` go out if the output takes them within the exit's
  // output wait from the ending's start; in its last share a line begun is cut, and only the
  // refusals, the answers no longer than theirs and `line` are left to go; the rest is dropped.
  // Nothing is written after. `line` is not written after an answer lost with its refusal.
  void write_last(const OrderedJson& line);
  // A write failed, or the last line was written.
  bool broken() const;

 private:
  // A line kept for the output: from front_done_ on for the first; the line being written has
  // no line feed yet. `role`: a line of a writer, the line feed that closes a line cut after its
  // head, the refusal of an answer dropped, or the exit line.
  enum class Role { Line, Close, Refusal, Last };
  struct Kept {
    std::string text;
    std::string refusal;  // a line that answers an id: what stands in for it when it is given up
    Role role = Role::Line;
  };
  // The refusal of the answer a line that ends at `line_end` of the text being sent is.
  struct OwedAnswer {
    std::size_t line_end;
    std::string refusal;
  };
  using OwedAnswers = std::vector<OwedAnswer>;

  bool pipe_empty() const;
  ssize_t write_now(const char* data, std::size_t size);
  ssize_t write_some(const char* data, std::size_t size, bool whole);
  bool wait_for_room(int timeout_ms, bool wakeable);
  void write_text(std::string text, std::optional<std::string> refusal, bool hold);
  ssize_t write_backlog();
  void took(std::size_t bytes);
  bool write_what_is_taken();
  void drain_backlog();
  void send_all(std::string_view text, const OwedAnswers& owed = {});
  void send_held();
  void keep(std::string_view text, const OwedAnswers& owed, std::size_t base);
  void push(Kept kept);
  const std::string& owed_for(const OwedAnswers& owed, std::size_t& next, std::size_t line_end) const;
  void give_up_line(const std::string& refusal);
  void close_for_the_end();
  void count_unwritten();
  void clear_backlog();
  void send_last();

  // How the output is written without waiting: a private non-blocking description of an output
  // pipe, a socket's MSG_DONTWAIT, a pipe in writes of at most PIPE_BUF once poll says it has room,
  // or anything else (a file, a terminal) as it comes.
  enum class OutKind { OwnPipe, Socket, Pipe, Other };
  const int out_fd_;
  OutKind out_kind_ = OutKind::Other;
  int out_own_ = -1;   // OwnPipe: the private description
  int out_wake_ = -1;  // eventfd: an exit was asked, so a writer waiting for room stops waiting
  const std::chrono::milliseconds exit_output_wait_;
  const EndingRoom room_;
  const EndingRefusals::Encode encode_;
  const EndingRefusals refusals_;
  std::atomic<bool> ending_{false};
  std::atomic<std::int64_t> ending_since_{0};  // steady time in nanoseconds; 0: not ending

  // All below guarded by mutex_.
  mutable std::mutex mutex_;
  std::string held_;       // whole lines of the loop's thread not yet written
  OwedAnswers held_owed_;  // the answers among them
  std::string pieced_refusal_;  // the refusal of the answer now written in pieces, if any
  bool last_line_ = false;      // the exit line is taken: it may use the reserved room
  std::deque<Kept> backlog_;    // lines taken and not yet written, in order
  std::size_t front_done_ = 0;  // the bytes of the first that the output took
  std::size_t kept_bytes_ = 0;  // the bytes of the backlog not yet written
  std::string gathered_;        // short lines of the backlog joined for one write
  bool broken_ = false;  // a write failed or the last line is out
  // Whole lines only: a pipe takes a write of at most PIPE_BUF whole or not at all, and a longer
  // line whole when it is empty; only a line longer than the pipe holds goes in pieces.
  std::size_t pipe_capacity_ = 0;  // the output pipe's buffer; 0 when the output is not a pipe
  bool mid_line_ = false;          // the output has the head of a line and not yet its end
  bool need_empty_ = false;        // the next line waits for the pipe to empty
  bool dropping_line_ = false;     // the rest of a line given up while ending is dropped as it comes
  bool answer_lost_ = false;       // an answer found no room even for its refusal: the exit line stays back
  Dropped dropped_;                // what take_dropped() answers next
};

}  // namespace palisor::shell
