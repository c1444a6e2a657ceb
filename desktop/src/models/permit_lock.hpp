// PermitLock: a lock with one permit that a holder keeps across steps of a longer job (one model
// download at a time; adapter files put in place under one holder). Any thread; the permit goes
// back when its Permit is destroyed.
#pragma once

#include <optional>
#include <semaphore>
#include <utility>

namespace palisor::models {

class PermitLock {
 public:
  // The held permit; returns it when destroyed. Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->permits_.release();
    }

   private:
    friend class PermitLock;
    explicit Permit(PermitLock* owner) : owner_(owner) {}
    PermitLock* owner_;
  };

  // Waits until the permit is free and takes it.
  Permit acquire() {
    permits_.acquire();
    return Permit(this);
  }
  // Takes the permit only when it is free right now.
  std::optional<Permit> try_acquire() {
    if (!permits_.try_acquire()) return std::nullopt;
    return Permit(this);
  }

 private:
  std::binary_semaphore permits_{1};
};

}  // namespace palisor::models
