// HeadlessInput: the headless shell's input reader. A thread of its own reads the input as it
// comes and keeps what the loop has not taken yet (its backlog), so an exit line is seen the
// moment it comes, whatever the loop is doing. Each line is kept as the compactor writes it
// (line_compactor.hpp), and one that decodes to more than the line bound is refused as it arrives,
// as a worded error line: what was kept of it goes at once, so a refused line takes at most twice
// the bound, whatever its form. The loop takes whole lines only. The backlog holds 1 MiB, and the
// rest of a line begun within it. While the loop takes lines, a full backlog makes the reader wait
// for room (not for a loop that took every whole line and waits for the line begun), so a client
// that writes faster than the loop acts is held back by the pipe and loses nothing. A loop that
// takes nothing for kHeadlessHeldAfter is held by a command: the reader then reads on, and a line
// that begins while the backlog is full is not kept but refused, so an exit line behind any amount
// of unread input is still seen (such an exit line is kept, one at a time, past the bound); once
// the loop takes again, the reader waits again. Every byte is wiped once the loop took it or it was
// refused. The listener is called on the reader's thread.
#pragma once

#include "platform/shell/call_text_bound.hpp"
#include "platform/shell/input_lines.hpp"
#include "platform/shell/ipc.hpp"
#include "platform/shell/line_compactor.hpp"
#include "platform/shell/shell_port.hpp"
#include "platform/shell/wiped_buffer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace palisor::shell {

// A longer line is refused, not buffered: a call's text and 1 MiB for the rest of its line, each
// JSON string counted as what it decodes to (LineCompactor); its bytes may be six times as many.
inline constexpr std::size_t kHeadlessMaxLineBytes = kMaxCallTextBytes + (1u << 20);
inline constexpr std::string_view kHeadlessOverlongText = "its line is longer than 65 MiB";
static_assert(kHeadlessMaxLineBytes == std::size_t{65} << 20, "the refusal's words name the bound");
inline constexpr int kHeadlessMaxNesting = 128;                  // the line object itself is level 1
// How long a full backlog waits for the loop to take some of it before the loop counts as held.
inline constexpr std::chrono::milliseconds kHeadlessHeldAfter{1000};

class HeadlessInput {
 public:
  // What the reader asks of the shell, from its own thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // Bytes, the end of the input or an exit are there for the loop.
    virtual void input_came() = 0;
    // How a command bears on the end of the program.
    virtual CommandExitRole exit_role(const std::string& command) const = 0;
    virtual bool window_open(const std::string& label) const = 0;
    // An exit line was seen (a restart, or not); the loop acts on it in its turn.
    virtual void exit_line(bool restart) = 0;
    // Lines the reader refused, to be written as they are. The refusals of the lines before an
    // exit line come after exit_line() and before the loop can take that line whole.
    virtual void refused(const std::vector<OrderedJson>& lines) = 0;
  };

  // Reads `in_fd`, which it neither closes nor changes the flags of, refusing the lines that decode
  // to more than `max_line_bytes` (a smaller bound for tests); throws when its stop descriptor
  // cannot be made.
  HeadlessInput(int in_fd, Listener& listener, std::size_t max_line_bytes = kHeadlessMaxLineBytes);
  ~HeadlessInput();  // stop()
  HeadlessInput(const HeadlessInput&) = delete;
  HeadlessInput& operator=(const HeadlessInput&) = delete;

  // Starts the reader; without a thread the input counts as ended.
  void start();
  // Stops the reader, waits for it and wipes what it kept.
  void stop();
  // The loop's thread: hands the whole lines read to `input`, which holds none (answers whether
  // any came, or the end).
  bool take(InputLines& input, bool& input_ended);
  // Whether an exit line waits among the lines not acted on yet; cleared by a refused exit.
  bool exit_line_seen() const { return exit_line_seen_.load(); }
  void forget_exit_line() { exit_line_seen_.store(false); }

 private:
  // Where a scan stopped: the bytes it took, and the exit line that ends them, whose line feed is
  // not staged yet.
  struct ScanStop {
    std::size_t consumed = 0;
    std::optional<bool> exit;  // a restart, or not
    bool line_ended = false;   // a line kept ended in what it took
  };
  void read_ahead();
  ScanStop scan(const char* piece, std::size_t size, std::vector<OrderedJson>& refusals);
  void keep(const char* bytes, std::size_t size, std::vector<OrderedJson>& refusals);
  void end_kept_line(std::vector<OrderedJson>& refusals);
  void refuse_long_line(std::vector<OrderedJson>& refusals);
  std::size_t whole_bytes() const { return staged_.size() - line_staged_; }
  std::optional<bool> exit_of(std::string_view line) const;
  void refuse(std::string_view head, bool whole, std::vector<OrderedJson>& refusals) const;

  const int in_fd_;
  Listener& listener_;
  const std::size_t max_line_;
  int stop_fd_ = -1;  // eventfd: the loop is over, the reader stops reading
  std::thread thread_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable taken_;  // the loop took the backlog, or the reader is asked to stop
  bool held_ = false;      // the loop took nothing for kHeadlessHeldAfter while the backlog was full
  bool loop_waiting_ = true;  // the loop found no whole line when it last asked for some, or asked none yet
  bool stopping_ = false;  // stop() was asked
  WipedBuffer staged_;     // read and not yet taken by the loop: whole lines, then the line begun
  std::size_t line_staged_ = 0;  // of those, the bytes of the line begun
  bool ended_ = false;  // the input ended
  bool exit_kept_past_bound_ = false;  // an exit line was kept past the bound and not yet taken

  // The reader's thread only.
  std::vector<char> line_;        // the head of the line read so far, at most kLineHeadBytes
  bool line_long_ = false;        // the line read so far is longer than that
  bool line_begun_ = false;       // some of the line was read
  bool line_kept_ = true;         // the line goes to the backlog (decided as it begins)
  bool line_refused_ = false;     // the line was refused for its length as it arrived
  LineCompactor compactor_;       // of the line kept

  std::atomic<bool> exit_line_seen_{false};  // an exit line waits among the lines not acted on yet
};

}  // namespace palisor::shell
