// The identity is written once through an atomic pointer (never freed), so readers on any thread
// see either nothing or the final text without a lock.
#include "core/app_identity.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace palisor::app_identity {
namespace {

// Null means no identity has been set yet. The one change it can undergo is from null to a stored
// string, so a view handed out by identity() stays valid until the process ends.
std::atomic<const std::string*> g_identity{nullptr};

}  // namespace

void set_identity(std::string identifier) {
  const auto* stored = new std::string(std::move(identifier));
  const std::string* expected = nullptr;
  // The exchange succeeds only while the pointer is null, so of two racing callers one wins and
  // the other frees its copy and aborts. The release half makes the finished string visible to the
  // acquire load in identity().
  if (!g_identity.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) {
    delete stored;
    std::fputs("app_identity::init runs once, from run()\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
}

std::string_view identity() {
  const std::string* stored = g_identity.load(std::memory_order_acquire);
  // A folder path built before set_identity() runs is named after the built-in identifier and does
  // not change afterwards.
  return stored != nullptr ? std::string_view(*stored) : kBuiltInIdentifier;
}

bool is_dev_identifier(std::string_view id) {
  if (!id.starts_with(kDevIdentifier)) return false;
  if (id.size() == kDevIdentifier.size()) return true;
  // The bare trailing dot is refused: "com.palisor.dev." is false, "com.palisor.dev.x" is true,
  // and "com.palisor.device" fails the dot test below.
  if (id.size() == kDevIdentifier.size() + 1) return false;
  return id[kDevIdentifier.size()] == '.';
}

std::expected<std::filesystem::path, std::string> resolve_local_app_data(const fs::EnvLookup& env) {
  if (auto base = fs::user_data_home(env)) return *base;
  return std::unexpected(std::string(kDataDirError));
}

std::expected<std::filesystem::path, std::string> app_data_dir(const fs::EnvLookup& env) {
  auto base = resolve_local_app_data(env);
  if (!base) return std::unexpected(base.error());
  return *base / std::string(identity());
}

std::expected<std::filesystem::path, std::string> app_log_dir(const fs::EnvLookup& env) {
  if (auto base = fs::user_state_home(env)) return *base / std::string(identity());
  return std::unexpected(std::string(kLogDirError));
}

}  // namespace palisor::app_identity
