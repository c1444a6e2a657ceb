/*
 * Passes a single permit from caller to caller in order of arrival, by callback. acquire decides
 * under mutex_ and then, with the lock let go, runs the continuation on the calling thread or
 * leaves it waiting; giving the permit back starts the next one on the thread that gave it back.
 * Callbacks run outside mutex_, since they may call the queue again. KeyedTurnQueues keeps one
 * such queue per key and drops it once idle.
 */
#include "core/turn_queue.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

namespace palisor {

namespace {

// The hand-ons running on this thread, innermost first: a permit given back inside a continuation
// of one of them is handed on by that loop once the continuation returns, not by a new call.
struct HandOn {
  const TurnQueue* queue;
  bool given_back;
  HandOn* outer;
};
thread_local HandOn* running_hand_ons = nullptr;

// A continuation of one queue may start a hand-on of another, so the whole chain is searched and
// not just the innermost frame.
HandOn* hand_on_of(const TurnQueue* queue) {
  for (HandOn* frame = running_hand_ons; frame != nullptr; frame = frame->outer) {
    if (frame->queue == queue) return frame;
  }
  return nullptr;
}

// Runs one of the queue's callbacks; what it throws is logged and goes no further.
template <class Fn>
void guarded(std::string_view what, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& failure) {
    logging::error(kTurnQueueLogTarget, "a turn's {} failed: {}", what, failure.what());
  } catch (...) {
    logging::error(kTurnQueueLogTarget, "a turn's {} failed: unknown failure", what);
  }
}

void refuse(const TurnQueue::Refused& refused, Refusal why) {
  if (refused) guarded("refusal", [&] { refused(why); });
}

void run_watchers(std::vector<std::function<void()>>& watchers) noexcept {
  for (auto& watcher : watchers) guarded("release watcher", watcher);
}

}  // namespace

struct KeyedTurnQueues::Table {
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<TurnQueue>> queues;
};

void TurnQueue::Permit::release() noexcept {
  // Taking the owner out empties the permit first, so a second release does nothing, and the local
  // share keeps the queue alive until the call returns.
  if (auto owner = std::move(owner_)) owner->release();
}

// True only when the waiter was still in line. A cancel and a hand-on that race are settled under
// the lock by which of them takes the waiter out, so it gets a refusal or the permit, not both.
bool TurnQueue::Ticket::cancel() const {
  const auto queue = queue_.lock();
  if (!queue) return false;
  Refused refused;
  bool idle = false;
  {
    const std::scoped_lock lock(queue->mutex_);
    const auto place = std::find_if(queue->waiting_.begin(), queue->waiting_.end(),
                                    [this](const Waiter& waiter) { return waiter.id == waiter_; });
    if (place == queue->waiting_.end()) return false;
    refused = std::move(place->refused);
    queue->waiting_.erase(place);
    idle = queue->idle_locked();
  }
  refuse(refused, Refusal::Cancelled);
  if (idle) queue->became_idle();
  return true;
}

// The caller holds mutex_. The callbacks are moved from only on Queued; otherwise they stay with
// the caller, which passes them to enlisted() after letting the lock go.
TurnQueue::Enlisted TurnQueue::enlist(Admitted& admitted, Refused& refused, std::uint64_t& id,
                                      std::size_t max_waiting) {
  if (closed_) return Enlisted::Refused;
  if (held_) {
    if (waiting_.size() >= max_waiting) return Enlisted::Full;
    id = next_id_++;
    waiting_.push_back(Waiter{id, std::move(admitted), std::move(refused)});
    return Enlisted::Queued;
  }
  held_ = true;
  return Enlisted::Now;
}

TurnQueue::Ticket TurnQueue::enlisted(Enlisted how, std::uint64_t id, Admitted& admitted, Refused& refused) {
  switch (how) {
    case Enlisted::Queued:
      return Ticket(weak_from_this(), id);
    case Enlisted::Refused:
      refuse(refused, Refusal::Closed);
      return {};
    case Enlisted::Full:
      refuse(refused, Refusal::Full);
      return {};
    case Enlisted::Now:
      hand_on_from(std::move(admitted));
      return {};
  }
  return {};
}

TurnQueue::Ticket TurnQueue::acquire(Admitted admitted, Refused refused, std::size_t max_waiting) {
  Enlisted how;
  std::uint64_t id = 0;
  {
    const std::scoped_lock lock(mutex_);
    how = enlist(admitted, refused, id, max_waiting);
  }
  return enlisted(how, id, admitted, refused);
}

std::optional<TurnQueue::Permit> TurnQueue::try_acquire() {
  const std::scoped_lock lock(mutex_);
  if (held_ || closed_ || !waiting_.empty()) return std::nullopt;
  held_ = true;
  return Permit(shared_from_this());
}

std::expected<TurnQueue::Permit, Refusal> TurnQueue::acquire_blocking(const Runtime& runtime,
                                                                      std::optional<clock::Duration> within) {
  if (runtime.on_pool(Pool::Worker) || runtime.on_pool(Pool::Blocking)) {
    logging::error(kTurnQueueLogTarget, "{}", kPoolThreadTurnWaitText);
    return std::unexpected(Refusal::PoolThread);
  }
  std::promise<std::expected<Permit, Refusal>> answer;
  auto coming = answer.get_future();
  const Ticket ticket = acquire([&answer](Permit permit) { answer.set_value(std::move(permit)); },
                                [&answer](Refusal why) { answer.set_value(std::unexpected(why)); });
  clock::TimerHandle deadline;
  // Once the permit is granted, a late deadline finds no waiter and changes nothing. In time, it
  // refuses the waiter with Cancelled, which ends the wait below.
  if (within) deadline = runtime.clock().call_after(*within, [ticket] { (void)ticket.cancel(); });
  auto answered = coming.get();
  (void)deadline.cancel();
  return answered;
}

// The queue stays open and the present holder keeps its permit; a waiter that enlists from one of
// these refusals is not refused with them.
std::size_t TurnQueue::cancel_waiting() {
  std::deque<Waiter> refused;
  {
    const std::scoped_lock lock(mutex_);
    refused.swap(waiting_);
  }
  for (const auto& waiter : refused) refuse(waiter.refused, Refusal::Cancelled);
  return refused.size();
}

void TurnQueue::close() {
  std::deque<Waiter> refused;
  {
    const std::scoped_lock lock(mutex_);
    // Set in the same locked step that empties the line, so no waiter can enlist after the swap
    // and be left without a refusal. A permit already out is not taken back.
    closed_ = true;
    refused.swap(waiting_);
  }
  for (const auto& waiter : refused) refuse(waiter.refused, Refusal::Closed);
}

bool TurnQueue::closed() const {
  const std::scoped_lock lock(mutex_);
  return closed_;
}

void TurnQueue::CloseAtStop::operator()() const {
  if (const auto alive = queue.lock()) alive->close();
}

void TurnQueue::close_at_stop(const Runtime& runtime) {
  std::stop_token stop = runtime.stop_token();
  // Tokens are equal when they share one stop state, so joining the same runtime twice keeps one
  // callback.
  const auto joined = [&] { return std::ranges::find(stops_, stop) != stops_.end(); };
  {
    const std::scoped_lock lock(stops_mutex_);
    if (joined()) return;
  }
  // Made with no lock held: it closes the queue here when the stop was asked already, and the
  // refusals that runs may join queues themselves.
  auto at_stop = std::make_unique<std::stop_callback<CloseAtStop>>(stop, CloseAtStop{weak_from_this()});
  const std::scoped_lock lock(stops_mutex_);
  if (joined()) return;  // joined meanwhile on another thread: this callback goes, the lock let go
  stops_.push_back(std::move(stop));
  at_stops_.push_back(std::move(at_stop));
}

// Runs the watcher once: right away on this thread when nobody holds the permit, otherwise when
// the present holder gives it back, even if a waiter takes it next.
void TurnQueue::when_released(std::function<void()> watcher) {
  {
    const std::scoped_lock lock(mutex_);
    if (held_) {
      watchers_.push_back(std::move(watcher));
      return;
    }
  }
  guarded("release watcher", watcher);
}

std::size_t TurnQueue::waiting() const {
  const std::scoped_lock lock(mutex_);
  return waiting_.size();
}

bool TurnQueue::held() const {
  const std::scoped_lock lock(mutex_);
  return held_;
}

// While waiters are in line held_ stays true through the change of holder, so a newcomer cannot
// overtake them. The watchers run before the next continuation starts.
void TurnQueue::release() noexcept {
  HandOn* const running = hand_on_of(this);
  Admitted next;
  std::vector<std::function<void()>> watchers;
  bool idle = false;
  {
    const std::scoped_lock lock(mutex_);
    watchers.swap(watchers_);
    if (waiting_.empty()) {
      held_ = false;
      idle = true;
    } else if (running != nullptr) {
      running->given_back = true;  // that loop hands it on once its continuation returns
    } else {
      next = std::move(waiting_.front().admitted);
      waiting_.pop_front();
    }
  }
  run_watchers(watchers);
  if (idle) became_idle();
  if (next) hand_on_from(std::move(next));
}

// Loops where calls would otherwise nest: if A's continuation gives the permit back before it
// returns, release() only sets given_back, and B, next in line, starts here after A has returned.
// A long line of such turns does not deepen the stack.
void TurnQueue::hand_on_from(Admitted first) {
  Admitted next = std::move(first);
  while (next) {
    HandOn frame{this, false, running_hand_ons};
    running_hand_ons = &frame;
    guarded("continuation", [&] { next(Permit(shared_from_this())); });
    running_hand_ons = frame.outer;
    next = nullptr;
    if (!frame.given_back) return;  // whoever holds the permit now gives it back later
    bool idle = false;
    {
      const std::scoped_lock lock(mutex_);
      if (waiting_.empty()) {  // cancelled meanwhile
        held_ = false;
        idle = true;
      } else {
        next = std::move(waiting_.front().admitted);
        waiting_.pop_front();
      }
    }
    if (idle) became_idle();
  }
}

// Call it with no lock held: the hook that KeyedTurnQueues installs takes the table's mutex and
// then mutex_, the same order as KeyedTurnQueues::acquire, and the reverse order could deadlock.
void TurnQueue::became_idle() noexcept {
  if (on_idle_) guarded("idle hook", on_idle_);
}

KeyedTurnQueues::KeyedTurnQueues() : table_(std::make_shared<Table>()) {}

TurnQueue::Ticket KeyedTurnQueues::acquire(const Runtime& runtime, const std::string& key,
                                           TurnQueue::Admitted admitted, TurnQueue::Refused refused) {
  std::shared_ptr<TurnQueue> queue;
  TurnQueue::Enlisted how;
  std::uint64_t id = 0;
  {
    // The table's lock is held while the waiter enlists, so an idle queue is never dropped between
    // being found here and taking this waiter.
    const std::scoped_lock lock(table_->mutex);
    auto& slot = table_->queues[key];
    if (!slot) {
      slot = TurnQueue::make();
      // The hook lives in the queue and the queue in the table, so strong captures would form a
      // cycle that frees neither.
      slot->on_idle_ = [table = std::weak_ptr<Table>(table_), key, queue = std::weak_ptr<TurnQueue>(slot)] {
        const auto held_table = table.lock();
        if (!held_table) return;
        const std::scoped_lock dropping(held_table->mutex);
        const auto entry = held_table->queues.find(key);
        // The key may have been dropped and given a new queue since; this hook must leave that one
        // alone.
        if (entry == held_table->queues.end() || entry->second != queue.lock()) return;
        const std::scoped_lock idle_check(entry->second->mutex_);
        // A waiter may have enlisted between the release and this lock, so idleness is asked
        // again.
        if (entry->second->idle_locked()) held_table->queues.erase(entry);
      };
      // A new queue has no waiter a close could refuse, so it joins under the table's lock.
      slot->close_at_stop(runtime);
    }
    queue = slot;
    const std::scoped_lock queue_lock(queue->mutex_);
    how = queue->enlist(admitted, refused, id);
    // A queue closed before anyone held it never becomes idle by a release: it goes here.
    if (how == TurnQueue::Enlisted::Refused && queue->idle_locked()) table_->queues.erase(key);
  }
  // Both locks are free by now: a continuation that gives its permit back at once can run the idle
  // hook, which locks the table's mutex again.
  return queue->enlisted(how, id, admitted, refused);
}

std::size_t KeyedTurnQueues::waiting(const std::string& key) const {
  std::shared_ptr<TurnQueue> queue;
  {
    const std::scoped_lock lock(table_->mutex);
    const auto entry = table_->queues.find(key);
    // Asking about an unknown key creates no queue, unlike the lookup in acquire.
    if (entry == table_->queues.end()) return 0;
    queue = entry->second;
  }
  return queue->waiting();
}

std::size_t KeyedTurnQueues::size() const {
  const std::scoped_lock lock(table_->mutex);
  return table_->queues.size();
}

}  // namespace palisor
