// FileClaims: the model files whose partial download files are in use. A download claims its
// file from before it reads or makes the partial file until its last checkpoint is written (after
// its answer, for a cancelled or failed transfer); a deletion claims the same name while it
// removes the files, so neither removes nor writes a file from under the other. Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace palisor::models {

class FileClaims : public std::enable_shared_from_this<FileClaims> {
 public:
  // A held claim; lets go of its name when destroyed. Move-only.
  class Claim {
   public:
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&& other) noexcept;  // lets go of the name held, takes the other's
    ~Claim() { let_go(); }

   private:
    friend class FileClaims;
    Claim(std::shared_ptr<FileClaims> owner, std::string name) : owner_(std::move(owner)), name_(std::move(name)) {}
    void let_go() noexcept;
    std::shared_ptr<FileClaims> owner_;
    std::string name_;
  };

  // The claim of `name` (a model file's name in the models folder), or nothing when it is held.
  // The claims must be owned by a shared_ptr.
  std::optional<Claim> try_claim(std::string_view name);
  // Whether `name` is claimed right now.
  bool claimed(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> held_;
};

inline FileClaims::Claim& FileClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    let_go();
    owner_ = std::move(other.owner_);
    name_ = std::move(other.name_);
  }
  return *this;
}

inline void FileClaims::Claim::let_go() noexcept {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->held_.erase(name_);
  }
  owner_.reset();
}

inline std::optional<FileClaims::Claim> FileClaims::try_claim(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!held_.emplace(name).second) return std::nullopt;
  return Claim(shared_from_this(), std::string(name));
}

inline bool FileClaims::claimed(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return held_.contains(name);
}

}  // namespace palisor::models
