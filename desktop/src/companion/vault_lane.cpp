#include "companion/vault_lane.hpp"

#include <algorithm>

namespace palisor::companion {

struct PermitQueue::Waiter {
  std::function<void(Permit)> admitted;
  std::function<void()> refused;
};

PermitQueue::Permit& PermitQueue::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void PermitQueue::Permit::release() {
  if (auto owner = std::move(owner_)) owner->release();
}

void PermitQueue::Ticket::abandon() const {
  const auto waiter = waiter_.lock();
  const auto queue = queue_.lock();
  if (waiter && queue) queue->leave(waiter);
}

PermitQueue::Ticket PermitQueue::acquire(std::function<void(Permit)> admitted, std::function<void()> refused) {
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(admitted), std::move(refused)});
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    waiter->refused();
    return {};
  }
  if (held_) {
    waiting_.push_back(waiter);
    return Ticket(waiter, weak_from_this());
  }
  held_ = true;
  lock.unlock();
  waiter->admitted(Permit(shared_from_this()));
  return {};
}

void PermitQueue::release() {
  std::shared_ptr<Waiter> next;
  {
    const std::scoped_lock lock(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next->admitted(Permit(shared_from_this()));
}

void PermitQueue::leave(const std::shared_ptr<Waiter>& waiter) {
  const std::scoped_lock lock(mutex_);
  std::erase(waiting_, waiter);
}

std::size_t PermitQueue::waiting() {
  const std::scoped_lock lock(mutex_);
  return waiting_.size();
}

void PermitQueue::close() {
  std::deque<std::shared_ptr<Waiter>> refused;
  {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
    refused.swap(waiting_);
  }
  for (const auto& waiter : refused) waiter->refused();
}

std::shared_ptr<PermitQueue> credential_vault_lane() {
  static const auto lane = std::make_shared<PermitQueue>();
  return lane;
}

std::shared_ptr<PermitQueue> pairing_record_lock() {
  static const auto lock = std::make_shared<PermitQueue>();
  return lock;
}

LaneCall store_pairing_record(const std::shared_ptr<PermitQueue>& lane, Runtime& runtime,
                              std::shared_ptr<PairingRecordStore> store, PairingRecord record,
                              std::function<void(std::expected<void, std::string>)> done) {
  return run_in_vault_lane<void>(
      lane, runtime, [store = std::move(store), record = std::move(record)] { return store->save(record); },
      std::move(done));
}

LaneCall load_pairing_record(const std::shared_ptr<PermitQueue>& lane, Runtime& runtime,
                             std::shared_ptr<PairingRecordStore> store,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done) {
  return run_in_vault_lane<std::optional<PairingRecord>>(
      lane, runtime, [store = std::move(store)] { return store->load(); }, std::move(done));
}

LaneCall delete_pairing_record(const std::shared_ptr<PermitQueue>& lane, Runtime& runtime,
                               std::shared_ptr<PairingRecordStore> store,
                               std::function<void(std::expected<void, std::string>)> done) {
  return run_in_vault_lane<void>(
      lane, runtime, [store = std::move(store)] { return store->remove(); }, std::move(done));
}

LaneCall load_companion_keys(Runtime& runtime,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done) {
  return load_pairing_record(credential_vault_lane(), runtime,
                             std::make_shared<OsPairingStore>(process_pairing_entry()), std::move(done));
}

}  // namespace palisor::companion
