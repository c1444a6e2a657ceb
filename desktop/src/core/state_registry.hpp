// StateRegistry: the program's managed state objects, looked up by type.
// Safe from any thread. The first registration of a type wins; objects live as long as the
// registry or the last caller that holds them.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace palisor {

// A state type names itself for the shell's state error: `static constexpr std::string_view
// state_name = "DbState";`.
template <class T>
concept ManagedState = requires { { T::state_name } -> std::convertible_to<std::string_view>; };

class StateRegistry {
 public:
  // Registers `object` under its type; answers false (and drops nothing already there) when the
  // type is registered already.
  template <ManagedState T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The object of type T, or null when none is registered.
  template <ManagedState T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <ManagedState T>
  bool has() const { return get<T>() != nullptr; }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace palisor
