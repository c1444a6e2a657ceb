// Single-instance handling: one running copy of the program per data folder. The copy that holds
// the flock of "<name>.lock" owns the Unix socket "<name>.sock" beside it and takes handovers
// there, so a socket left by a killed copy never blocks a start and two starts never both become
// first. A later start sends one line {"args":[…],"cwd":"…"} (at most 64 KiB) and ends once the
// holder acknowledged it; once the holder's copy has begun to end, it answers that instead, and the
// later start waits for the lock: it takes it itself, or hands over to the start that took it. A
// later start never waits on the holder without a bound: its connect and its send do not block,
// and its wait for the answer is bounded. Only peers of this process's user id are heard
// (SO_PEERCRED), on both sides. Every descriptor is close-on-exec. Any thread; the holder's
// callback runs on its listener thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::shell {

// Where the lock and the socket of one data folder live.
struct SingleInstancePlace {
  std::filesystem::path folder;
  std::string name;  // the stem of "<name>.lock" and "<name>.sock"
};

// $XDG_RUNTIME_DIR/<identifier> when the variable names an absolute folder (the name then carries
// a digest of the data folder, so each data folder has its own), else the data folder itself.
SingleInstancePlace single_instance_place(std::string_view identifier, const std::filesystem::path& data_dir);

// What a later start hands over.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

enum class HandoverResult {
  Delivered,         // the running copy acknowledged the handover: this start ends
  NoRunningCopy,     // nobody holds the lock (or there is no lock file yet)
  NotAcknowledged,   // a holder exists but cannot be handed this launch (too long a line, another
                     // user's socket, a failure of the system): this start goes on
  Unanswered,        // a holder exists but took no connection or no line, or gave no answer, within
                     // the bounds (a copy whose threads no longer run, or one letting go): this start
                     // waits for the lock as behind an ending copy
  Ending,            // the running copy is ending: this start waits for the lock and becomes first
};

// What tests change of a handover; the program uses the defaults.
struct HandoverTestHooks {
  int send_buffer_bytes = 0;              // the socket's send buffer (SO_SNDBUF); 0 keeps the system's
  std::function<void()> connect_refused;  // told after each connect that failed, before the next try
};

// Creates nothing: when another process holds the lock, sends it the handover and waits (at most
// a few seconds) for its acknowledgement. The connect is tried 10 times 50 ms apart, and the line
// then gets as long again to find room in the socket.
HandoverResult hand_over_to_running_copy(const SingleInstancePlace& place, const Handover& handover,
                                         const HandoverTestHooks& hooks = {});

// The lock of one data folder, taken by this process: released when this goes (or the process
// execs or ends). Move only.
class TakenLock {
 public:
  TakenLock() = default;
  explicit TakenLock(int fd) : fd_(fd) {}
  TakenLock(TakenLock&& other) noexcept;
  TakenLock& operator=(TakenLock&& other) noexcept;
  ~TakenLock();
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; this then holds none.
  int release();

 private:
  int fd_ = -1;
};

enum class EndingCopyOutcome {
  Taken,      // the ending copy let the lock go and this start took it: it is the first copy now
  Delivered,  // another start took the lock first and acknowledged this start's handover
  TimedOut,   // the ending copy still held the lock when the limit passed
};
struct EndingCopyWait {
  EndingCopyOutcome outcome = EndingCopyOutcome::TimedOut;
  TakenLock lock;  // Taken: the lock, held
};

// A start that met an ending copy, or one that did not answer: until `limit` has passed, takes the
// lock itself the moment it is free, or hands its launch over to whoever holds it once that copy
// takes it (a later start that took it first), whichever comes first. It never answers while
// another copy holds the lock unless that copy took the handover.
EndingCopyWait wait_for_ending_copy(const SingleInstancePlace& place, const Handover& handover,
                                    std::chrono::milliseconds limit);

// The first copy's side: the lock, the listening socket and its listener thread.
class SingleInstanceHolder {
 public:
  struct Failure {
    bool held_elsewhere = false;  // another process holds the lock
    std::string text;             // the system's description otherwise
  };

  // Makes the folder (0700) when missing, takes the lock (or keeps `taken`, the lock this start
  // took already), replaces a stale socket and listens; `on_handover` is called on the listener
  // thread for each acknowledged handover.
  static std::expected<std::unique_ptr<SingleInstanceHolder>, Failure> hold(const SingleInstancePlace& place,
                                                                            std::function<void(Handover)> on_handover,
                                                                            TakenLock taken = {});
  // Stops the listener, removes the socket and releases the lock.
  ~SingleInstanceHolder();
  SingleInstanceHolder(const SingleInstanceHolder&) = delete;
  SingleInstanceHolder& operator=(const SingleInstanceHolder&) = delete;

  // From now on every later start is told that this copy is ending, instead of being taken over:
  // it waits for the lock and opens its own window. Any thread; later calls do nothing more.
  void begin_ending();

  // The socket's path, for tests that play a peer.
  const std::filesystem::path& socket_path() const;

  struct Impl;
  explicit SingleInstanceHolder(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The handover line of these arguments and working directory; the holder reads it back.
std::string handover_line(const Handover& handover);
// Reads one handover line; nothing for anything but {"args": [texts], "cwd": text}.
std::optional<Handover> read_handover_line(std::string_view line);

}  // namespace palisor::shell
