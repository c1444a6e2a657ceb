// The response fence of the resident voice program: one exchange with the child at a time, in the
// order the callers asked, on the program's turn queue (core/turn_queue). A caller waiting for it
// holds no thread: it leaves its exchange and the answer to a refusal, and the fence runs the
// exchange when its turn comes on the voice program's lane (threads of its own, never the
// runtime's pools; the queue admits one holder, so one exchange runs at a time, and a lane thread
// takes the next exchange that comes within 100 ms), or answers the refusal when the caller's
// deadline on the runtime's clock comes first. The holder alone reaches the receiving end of the
// child's reply queue kept inside it. Any thread.
#pragma once

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "core/turn_queue.hpp"
#include "sidecar/reply_queue.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::voice {

using LineQueue = Channel<std::string>;      // lines towards the child
using ReplyLines = sidecar::ReplyQueue<std::string>;  // the child's stdout lines, bounded

// Callers that may wait for the fence at once: the line is fed by the pages' calls.
inline constexpr std::size_t kFenceWaitersBound = 64;

// What a request is answered when the program is ending before its exchange: refused at the
// fence by the program's stop, or let in after the program's clock has gone.
inline constexpr std::string_view kProgramEnded = "Palisor is closing: the voice request was not sent.";

// Why a caller was not let in.
enum class FenceRefusal {
  TimedOut,  // its deadline passed while it waited
  LineFull,  // kFenceWaitersBound callers waited already
  NoThread,  // its turn came but no thread could be made for the exchange
  Stopping,  // the program's stop closed the line
};

// The text of a refusal other than a time-out (each caller words its own time-out).
std::string fence_refusal_text(FenceRefusal refusal);

class ResponseFence {
  struct Core;

 public:
  // The fence held; released when destroyed (from any thread), which lets the next caller in.
  // Move-only.
  class Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() = default;
    // The reply queue's receiving end of the running child, or nothing.
    std::optional<ReplyLines::Receiver>& receiver();

   private:
    friend class ResponseFence;
    Hold(std::shared_ptr<Core> core, TurnQueue::Permit permit);
    std::shared_ptr<Core> core_;
    TurnQueue::Permit permit_;  // declared last: given back while the core is still held
  };

  // The exchange, run with the fence held on the lane's thread; it may block there.
  using Exchange = std::function<void(Hold)>;
  // The answer to a refusal; runs on a worker of the runtime after a time-out, else at once on the
  // thread that called enter (or, for NoThread, the one that let the caller in).
  using Refused = std::function<void(FenceRefusal)>;

  ResponseFence();

  // Takes a place in line. A free fence with nobody waiting is taken at once, even when `deadline`
  // has passed; otherwise a caller whose deadline has passed, or one that finds kFenceWaitersBound
  // callers waiting, is refused at once. A caller let in later is let in on the thread that
  // released the fence. The program's stop refuses every caller waiting then and every later one
  // (Stopping).
  void enter(Runtime& runtime, clock::SteadyTime deadline, Exchange exchange, Refused refused);

  // How many callers wait now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace palisor::voice
