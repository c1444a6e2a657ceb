// HeadlessOutput: the headless shell's output, one JSON object a line, written whole under one lock
// from any thread, and into a pipe whole or not at all. The loop's own thread may hold its lines
// for one write (flush() sends them). While an exit is pending (begin_ending) no writer waits for
// an output nobody reads: what it does not take is kept in a backlog, in order and bounded (past
// the bound later lines are dropped whole and counted), and the last line waits at most the exit's
// output wait for the rest; end_ending() resumes the waiting writes of an exit refused. A call's
// answer dropped so leaves a short refusal with its reply id in its place, in room of the bound
// kept for refusals, so no call goes unanswered before the exit line.
#pragma once

#include "platform/shell/ipc.hpp"
#include "platform/shell/shell_operations.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace palisor::shell {

// The error of a call whose answer the output did not take while the program was ending.
inline constexpr std::string_view kEndingRefusalText = "Palisor is ending: the answer was not sent";

// What the output keeps while an exit is pending: lines, and besides them the refusals of the
// answers dropped and the exit line (tens of thousands of refusals of about 70 bytes).
struct EndingRoom {
  std::size_t lines = std::size_t{60} << 20;
  std::size_t reserved = std::size_t{4} << 20;
};

class HeadlessOutput {
 public:
  // Writes to `out_fd`, which it neither closes nor changes the flags of. Throws when its wake
  // descriptor cannot be made.
  HeadlessOutput(int out_fd, std::chrono::milliseconds exit_output_wait, EndingRoom room = {});
  ~HeadlessOutput();
  HeadlessOutput(const HeadlessOutput&) = delete;
  HeadlessOutput& operator=(const HeadlessOutput&) = delete;

  // From now on no writer waits for the output; a writer waiting now stops. Any thread; takes no
  // lock a writer holds.
  void begin_ending();
  // The exit was refused: writers wait for the output again, and what it had not taken goes out
  // first, in order.
  void end_ending();
  // What was dropped since the last call: lines, the answers of calls among them (each left its
  // refusal), and whether an answer was lost with its refusal (the exit line then stays unwritten).
  struct Dropped {
    std::size_t lines = 0;
    std::size_t answers = 0;
    bool answer_lost = false;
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
  // after the bytes read so far).
  std::optional<std::string> write_response(const Json& id, const PageResponse& response,
                                            const std::function<std::string(std::span<const std::uint8_t>)>& encode,
                                            bool hold);
  // The last line: the held lines and `line` go out if the output takes them within the exit's
  // output wait from the ending's start; the rest is dropped. Nothing is written after. `line` is
  // not written after a call whose answer was lost with its refusal.
  void write_last(const OrderedJson& line);
  // A write failed, or the last line was written.
  bool broken() const;

 private:
  // The call a line that ends at `line_end` of the text being sent answers: its id as written.
  struct OwedAnswer {
    std::size_t line_end;
    std::string id;
  };
  using OwedAnswers = std::vector<OwedAnswer>;

  bool pipe_empty() const;
  ssize_t write_now(const char* data, std::size_t size);
  ssize_t write_some(const char* data, std::size_t size, bool whole);
  bool wait_for_room(int timeout_ms, bool wakeable);
  void drain_backlog();
  void send_all(std::string_view text, const OwedAnswers& owed = {});
  void send_held();
  void keep(std::string_view text, const OwedAnswers& owed, std::size_t base);
  const std::string* owed_for(const OwedAnswers& owed, std::size_t& next, std::size_t line_end) const;
  void give_up_line(const std::string* id);
  std::size_t kept_bytes() const { return backlog_.size() - backlog_done_; }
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
  std::atomic<bool> ending_{false};
  std::atomic<std::int64_t> ending_since_{0};  // steady time in nanoseconds; 0: not ending

  // All below guarded by mutex_.
  mutable std::mutex mutex_;
  std::string held_;     // whole lines of the loop's thread not yet written
  OwedAnswers held_owed_;  // the call answers among them
  std::string pieced_id_;  // the call whose answer is now written in pieces, if any
  bool last_line_ = false;      // the exit line is taken: it may use the reserved room
  std::string backlog_;  // bytes taken and not yet written, from backlog_done_ on
  std::size_t backlog_done_ = 0;
  bool broken_ = false;  // a write failed or the last line is out
  // Whole lines only: a pipe takes a write of at most PIPE_BUF whole or not at all, and a longer
  // line whole when it is empty; only a line longer than the pipe holds goes in pieces.
  std::size_t pipe_capacity_ = 0;  // the output pipe's buffer; 0 when the output is not a pipe
  bool mid_line_ = false;          // the output has the head of a line and not yet its end
  bool need_empty_ = false;        // the next line waits for the pipe to empty
  bool dropping_line_ = false;     // the rest of a line given up while ending is dropped as it comes
  std::size_t dropped_lines_ = 0;  // lines dropped whole (or cut) and not yet reported
  std::size_t refused_answers_ = 0;  // of those, the answers of calls that left their refusal
  bool answer_lost_ = false;         // a call's answer went without its refusal (no room even for it)
};

}  // namespace palisor::shell
