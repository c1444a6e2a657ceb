#include "snapshots/backup_turns.hpp"

#include <map>
#include <optional>
#include <stop_token>
#include <utility>

namespace palisor::snapshots {

struct BackupTurns::Waiter {
  explicit Waiter(Call taken) : call(std::move(taken)) {}
  enum class Phase {
    Queued,    // behind another turn
    Admitted,  // its turn: asking for the backup lock
    Running,   // `run` holds the lock
    Stopped,   // left without running; `stopped` has run or is running
  };
  Call call;
  Phase phase = Phase::Queued;  // guarded by the queue's mutex
  clock::TimerHandle retry;     // the next ask for a held backup lock; guarded by the queue's mutex
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

namespace {

// Gives the backup lock back and the turn to the next waiter, also when `run` threw.
class HeldBackupTurn {
 public:
  HeldBackupTurn(std::mutex& lock, std::function<void()> hand_on) : lock_(lock), hand_on_(std::move(hand_on)) {}
  HeldBackupTurn(const HeldBackupTurn&) = delete;
  HeldBackupTurn& operator=(const HeldBackupTurn&) = delete;
  ~HeldBackupTurn() {
    lock_.unlock();
    hand_on_();
  }

 private:
  std::mutex& lock_;
  std::function<void()> hand_on_;
};

}  // namespace

void BackupTurns::take_turn(Call call) {
  const std::stop_token token = call.app.runtime().stop_token();
  auto waiter = std::make_shared<Waiter>(std::move(call));
  bool now = false;
  {
    const std::scoped_lock lock(mutex_);
    if (!held_) {
      held_ = true;
      waiter->phase = Waiter::Phase::Admitted;
      now = true;
    } else {
      waiting_.push_back(waiter);
    }
  }
  // Runs at once, here, when the stop has been asked already.
  waiter->on_stop.emplace(token, [turns = weak_from_this(), weak = std::weak_ptr<Waiter>(waiter)] {
    const auto self = turns.lock();
    const auto stopped = weak.lock();
    if (self && stopped) self->stop_waiting(stopped);
  });
  if (now) admit(waiter);
}

void BackupTurns::admit(const std::shared_ptr<Waiter>& waiter) {
  auto attempt = [self = shared_from_this(), waiter] {
    std::unique_lock lock(self->mutex_);
    if (waiter->phase != Waiter::Phase::Admitted) return;  // stopped meanwhile; the turn went on
    if (!self->state_->backup_lock().try_lock()) {
      // A restore or the daily backup holds it: ask again later, holding no thread meanwhile.
      waiter->retry = waiter->call.app.runtime().call_after(kBackupLockRetry, [self, waiter] { self->admit(waiter); });
      return;
    }
    waiter->phase = Waiter::Phase::Running;
    lock.unlock();
    const HeldBackupTurn held(self->state_->backup_lock(), [self] { self->hand_on(); });
    auto run = std::move(waiter->call.run);
    waiter->call.stopped = nullptr;
    run();
  };
  Runtime& runtime = waiter->call.app.runtime();
  const bool queued = waiter->call.pool == Pool::Blocking ? runtime.spawn_blocking(attempt, waiter->call.label)
                                                          : runtime.spawn(attempt, waiter->call.label);
  if (!queued) stop_waiting(waiter);  // the runtime is shutting down
}

void BackupTurns::hand_on() {
  std::shared_ptr<Waiter> next;
  {
    const std::scoped_lock lock(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->phase = Waiter::Phase::Admitted;
  }
  admit(next);
}

void BackupTurns::stop_waiting(const std::shared_ptr<Waiter>& waiter) {
  bool had_turn = false;
  std::function<void()> stopped;
  {
    const std::scoped_lock lock(mutex_);
    switch (waiter->phase) {
      case Waiter::Phase::Queued:
        std::erase(waiting_, waiter);
        break;
      case Waiter::Phase::Admitted:
        had_turn = true;
        waiter->retry.cancel();
        break;
      case Waiter::Phase::Running:
      case Waiter::Phase::Stopped:
        return;  // a running call sees the stop itself
    }
    waiter->phase = Waiter::Phase::Stopped;
    stopped = std::move(waiter->call.stopped);
    waiter->call.run = nullptr;
  }
  if (had_turn) hand_on();
  if (stopped) stopped();
}

std::shared_ptr<BackupTurns> backup_turns(const std::shared_ptr<db::DbState>& state) {
  static std::mutex mutex;
  static std::map<const db::DbState*, std::weak_ptr<BackupTurns>> queues;
  const std::scoped_lock lock(mutex);
  std::erase_if(queues, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<BackupTurns>& slot = queues[state.get()];
  auto turns = slot.lock();
  if (!turns) {
    turns = std::make_shared<BackupTurns>(state);
    slot = turns;
  }
  return turns;
}

}  // namespace palisor::snapshots
