/*
 * Turns on notifications for cmd_out and data_out through one shared CCCD write, with different
 * rules about failure. For cmd_out the descriptors are first looked up and marked as requiring
 * encryption, and any failure on the way ends in an error. For data_out the facts decide whether
 * to try at all, and a failure becomes a warning in the answer.
 */
#include "link/subscriptions.hpp"

#include <fmt/format.h>

namespace palisor::ble_helper::link {
namespace {

constexpr std::string_view kFailed = "CCCD subscription failed: ";
constexpr std::string_view kUnconfirmed = "CCCD subscription failed: encryption not confirmed";

// Writes the CCCD with Notify; the error text (without the routine's context) on failure.
asio::awaitable<std::optional<std::string>> write_notify(ble::WaitContext wait, ble::GattCharacteristic& characteristic,
                                                         std::string_view failed_prefix) {
  ble::Result<ble::AsyncOpPtr<ble::GattStatus>> started = characteristic.subscribe_notify();
  if (!started) co_return started.error().text();
  ble::WaitResult<ble::GattStatus> status = co_await ble::await_bounded(wait, *started);
  if (!status) co_return ble::wait_error_text(status.error());
  // Completing is not yet success: the operation can end normally and still carry a status other
  // than 0, which counts as a failure.
  if (*status != 0) co_return std::string(failed_prefix) + gatt_status_text(*status);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> subscribe_cmd_out(ble::WaitContext wait, ble::GattCharacteristic* cmd_out) {
  if (cmd_out == nullptr) co_return std::unexpected(std::string(kFailed) + "cmd_out characteristic not available");
  // The exact cause goes to the warning sink while the caller gets one fixed text, so the failures
  // before the CCCD write look alike to it.
  auto unconfirmed = [&wait](const std::string& cause) {
    if (wait.warn) wait.warn("warning: cmd_out CCCD encryption not confirmed: " + cause);
    return std::unexpected(std::string(kUnconfirmed));
  };
  ble::Result<ble::AsyncOpPtr<ble::DescriptorsQuery>> lookup = cmd_out->descriptors(std::string(kCccdUuid));
  if (!lookup) co_return unconfirmed("failed to start CCCD descriptor lookup: " + lookup.error().text());
  ble::WaitResult<ble::DescriptorsQuery> found = co_await ble::await_bounded(wait, *lookup);
  if (!found) co_return unconfirmed("GetDescriptorsForUuidAsync for CCCD timed out or failed: " + ble::wait_error_text(found.error()));
  // An empty list has to fail here: the loop below would run zero times and the subscription would
  // go ahead with no descriptor protected.
  if (found->descriptors.empty()) co_return unconfirmed("no CCCD descriptors found for cmd_out");
  for (std::size_t i = 0; i < found->descriptors.size(); ++i) {
    const ble::Result<ble::DescriptorPtr>& descriptor = found->descriptors[i];
    if (!descriptor) co_return unconfirmed(fmt::format("failed to read CCCD descriptor at index {}: {}", i, descriptor.error().text()));
    ble::Result<void> protected_ = (*descriptor)->require_encryption();
    if (!protected_) co_return unconfirmed("failed to set CCCD protection level: " + protected_.error().text());
  }
  // Comes after the loop because the CCCD may be written once each descriptor found has accepted
  // the encryption requirement, not before.
  std::optional<std::string> failed = co_await write_notify(wait, *cmd_out, kFailed);
  if (failed) co_return std::unexpected(std::string(kFailed) + *failed);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<DataOutSubscription> subscribe_data_out(ble::WaitContext wait, DataPlaneFacts facts,
                                                        ble::GattCharacteristic* data_out) {
  if (wait.warn) wait.warn(facts.line());
  // Not trying is no failure: the answer then has no warning, whereas a failed write below fills
  // one in.
  if (!facts.should_subscribe() || data_out == nullptr) co_return DataOutSubscription{};
  std::optional<std::string> failed = co_await write_notify(wait, *data_out, "data_out CCCD subscription failed: ");
  if (failed) co_return DataOutSubscription{false, "GATT data plane unavailable: " + *failed};
  if (wait.warn) wait.warn("data plane: subscribe_data_out -> true");
  co_return DataOutSubscription{true, std::nullopt};
}

}  // namespace palisor::ble_helper::link
