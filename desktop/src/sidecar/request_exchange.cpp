#include "sidecar/request_exchange.hpp"

#include "core/logging.hpp"
#include "sidecar/sidecar_state.hpp"

#include <fmt/format.h>

#include <chrono>

namespace palisor::sidecar {
namespace {

constexpr std::string_view kExchangeManagerTarget = "palisor_lib::sidecar_manager";

// The reply receiver while one exchange holds it. Given back when dropped, but only to the child
// it came from: once a newer child is installed (or the slot was refilled) it is dropped instead.
class BorrowedReceiver {
 public:
  BorrowedReceiver(SidecarProcessState& state, ReplyChannel::Receiver receiver, std::uint64_t generation)
      : state_(&state), receiver_(std::move(receiver)), generation_(generation) {}
  BorrowedReceiver(BorrowedReceiver&& other) noexcept
      : state_(other.state_), receiver_(std::move(other.receiver_)), generation_(other.generation_), keep_(other.keep_) {
    other.receiver_.reset();
  }
  BorrowedReceiver& operator=(BorrowedReceiver&&) = delete;
  ~BorrowedReceiver() {
    if (!receiver_) return;
    std::optional<ReplyChannel::Receiver> dropped;  // released outside the lock
    std::lock_guard lock(state_->process_mutex);
    if (keep_ && state_->process.generation == generation_ && !state_->process.reply_receiver) {
      state_->process.reply_receiver = std::move(receiver_);
    } else {
      dropped = std::move(receiver_);
    }
    receiver_.reset();
  }
  ReplyChannel::Receiver& get() { return *receiver_; }
  std::uint64_t generation() const { return generation_; }
  // The receiver goes with this value instead of back to the child.
  void discard() { keep_ = false; }

 private:
  SidecarProcessState* state_;
  std::optional<ReplyChannel::Receiver> receiver_;
  std::uint64_t generation_;
  bool keep_ = true;
};

std::expected<BorrowedReceiver, std::string> borrow_receiver(SidecarProcessState& state) {
  std::lock_guard lock(state.process_mutex);
  if (!state.process.reply_receiver) return std::unexpected(std::string(kNotRunning));
  ReplyChannel::Receiver receiver = std::move(*state.process.reply_receiver);
  state.process.reply_receiver.reset();
  return std::expected<BorrowedReceiver, std::string>(std::in_place, state, std::move(receiver),
                                                      state.process.generation);
}

bool is_final(const SidecarMessage& message) {
  return !std::holds_alternative<Token>(message) && !std::holds_alternative<Progress>(message);
}

void dispose_after_timeout(SidecarProcessState& state, const AppHandle& app, std::uint64_t generation) {
  {
    std::lock_guard lock(state.process_mutex);
    if (state.process.generation != generation) return;  // a newer child is not this request's
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(state.settings.request_timeout).count();
  diagnostic_line(state, fmt::format("[sidecar] generation timed out after {}s, killing process", seconds));
  // Stopped before the child goes, so its reader ends quietly instead of counting a crash.
  set_sidecar_state(state, app, SidecarRunState::Stopped, kRequestTimedOut, true);
  clear_sidecar_process(state, &app.runtime());
}

}  // namespace

std::expected<SidecarMessage, std::string> sidecar_request_timeout(SidecarProcessState& state, const AppHandle& app,
                                                                   const SidecarRequest& request) {
  auto borrowed = borrow_receiver(state);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Whatever is queued came while no request waited; it must not answer this one.
  if (const std::size_t stale = borrowed->get().discard_unclaimed(); stale > 0) {
    logging::info(kExchangeManagerTarget, "[sidecar] replies discarded before the request (none awaited them): {}", stale);
  }
  if (auto sent = serialize_sidecar_request(state, request); !sent) return std::unexpected(std::move(sent.error()));

  clock::Clock& clock = app.runtime().clock();
  clock::SteadyTime deadline = clock.now_steady() + state.settings.request_timeout;
  for (;;) {
    const clock::SteadyTime now = clock.now_steady();
    auto next = borrowed->get().recv(clock, deadline > now ? deadline - now : clock::Duration::zero());
    if (next.kind == WaitKind::Closed) {
      borrowed->discard();
      return std::unexpected(std::string(kExitedDuringRequest));
    }
    if (next.kind == WaitKind::TimedOut) {
      borrowed->discard();
      dispose_after_timeout(state, app, borrowed->generation());
      return std::unexpected(std::string(kRequestTimedOut));
    }
    if (is_final(*next.item)) return std::move(*next.item);
    deadline = clock.now_steady() + state.settings.request_timeout;
  }
}

}  // namespace palisor::sidecar
