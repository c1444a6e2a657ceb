/*
 * Finds the Palisor service on a device, resolves its characteristics and writes values to them,
 * turning failures into text or a typed write error. discover_service comes first, and the service
 * it returns is what discover_characteristics searches. Each query and write is started and then
 * awaited through ble::await_bounded, so a failure to start and a failed wait are handled
 * separately. query_max_write_len supplies the kind of length that DataPlaneFacts weighs when
 * deciding whether to subscribe to the data plane.
 */
#include "link/gatt.hpp"

#include "link/pldp.hpp"
#include "runtime/timer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

namespace palisor::ble_helper::link {
namespace {

struct Candidate {
  ble::ServicePtr service;
  std::uint16_t handle = 0;
};

void close_unselected(std::vector<Candidate>& candidates, const ble::WarningSink& warn) {
  for (auto& candidate : candidates) {
    // The selected service was moved out of its candidate, which leaves an empty pointer here;
    // skipping it keeps the chosen service open.
    if (!candidate.service) continue;
    ble::Result<void> closed = candidate.service->close();
    if (!closed && warn) warn("warning: failed to close unselected GATT service: " + closed.error().text());
  }
}

// The last characteristic of the UUID with encryption required, none for an optional one that
// is missing, or the error.
asio::awaitable<std::expected<ble::CharacteristicPtr, std::string>> find_characteristic(ble::WaitContext wait,
                                                                                      ble::GattService& service,
                                                                                      std::string_view uuid,
                                                                                      bool required) {
  ble::Result<ble::AsyncOpPtr<ble::CharacteristicsQuery>> started = service.characteristics(std::string(uuid));
  if (!started) co_return std::unexpected(started.error().text());
  ble::WaitResult<ble::CharacteristicsQuery> query = co_await ble::await_bounded(wait, *started);
  if (!query) co_return std::unexpected(ble::wait_error_text(query.error()));
  // A bad status or an empty result counts as missing, which an optional characteristic may be. A
  // query that cannot start or whose wait fails is an error for optional ones too.
  if (query->status != 0) {
    if (required) co_return std::unexpected(fmt::format("characteristic discovery failed for {}", uuid));
    co_return ble::CharacteristicPtr{};
  }
  if (query->characteristics.empty()) {
    if (required) co_return std::unexpected(fmt::format("required characteristic not found for {}", uuid));
    co_return ble::CharacteristicPtr{};
  }
  ble::CharacteristicPtr found = query->characteristics.back();
  // Failing to require encryption is an error even for an optional characteristic, so none is
  // handed out without that requirement.
  ble::Result<void> protected_ = found->require_encryption();
  if (!protected_) co_return std::unexpected(protected_.error().text());
  co_return found;
}

}  // namespace

std::string gatt_status_text(ble::GattStatus status) { return fmt::format("GattCommunicationStatus({})", status); }

std::string GattWriteRejected::text() const {
  // A protocol error of 5 is shown as Some(5), an absent one as None.
  const std::string code = protocol_error ? fmt::format("Some({})", *protocol_error) : std::string("None");
  return fmt::format("GATT write failed: status={}, protocol_error={}", gatt_status_text(status), code);
}

std::string write_error_text(const WriteError& error) {
  if (const auto* rejected = std::get_if<GattWriteRejected>(&error)) return rejected->text();
  return std::get<std::string>(error);
}

asio::awaitable<std::expected<ble::ServicePtr, std::string>> discover_service(ble::WaitContext wait, ble::Device& device) {
  std::vector<std::string> summaries;
  for (int attempt = 1; attempt <= kDiscoveryAttempts; ++attempt) {
    // The pause comes before every attempt but the first, so the last failure is reported without
    // a further second of waiting.
    if (attempt > 1) co_await rt::sleep_for(wait.clock, std::chrono::seconds(1));
    ble::Result<ble::AsyncOpPtr<ble::ServicesQuery>> started = device.gatt_services(std::string(kServiceUuid));
    std::optional<std::string> failure;
    std::optional<ble::ServicesQuery> query;
    if (!started) {
      failure = started.error().text();
    } else {
      ble::WaitResult<ble::ServicesQuery> answered = co_await ble::await_bounded(wait, *started);
      if (answered) query = std::move(*answered);
      else failure = ble::wait_error_text(answered.error());
    }
    // A query that could not start or complete uses up one attempt and is tried again. Its text is
    // kept in summaries for the final error.
    if (failure) {
      if (wait.warn) wait.warn(fmt::format("Palisor service discovery attempt {}/{}: error={}", attempt, kDiscoveryAttempts, *failure));
      summaries.push_back(fmt::format("attempt {}: error={}", attempt, *failure));
      continue;
    }
    const std::string status = gatt_status_text(query->status);
    if (wait.warn) {
      wait.warn(fmt::format("Palisor service discovery attempt {}/{}: status={}, count={}", attempt, kDiscoveryAttempts,
                            status, query->services.size()));
    }
    // An empty list with a good status is retried as well, like a bad status.
    if (query->status != 0 || query->services.empty()) {
      summaries.push_back(fmt::format("attempt {}: status={}, count={}", attempt, status, query->services.size()));
      continue;
    }
    std::vector<Candidate> candidates;
    for (auto& service : query->services) {
      ble::Result<std::uint16_t> handle = service->attribute_handle();
      if (!handle) {
        // Added with a placeholder handle so that close_unselected closes this service along with
        // those before it. This error ends the discovery without another attempt.
        candidates.push_back(Candidate{service, 0});
        close_unselected(candidates, wait.warn);
        co_return std::unexpected(handle.error().text());
      }
      candidates.push_back(Candidate{service, *handle});
    }
    // Ascending order puts the highest handle last: of 40, 12 and 72, the service at 72 is
    // selected. The stable sort makes the later listed one win between equal handles.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.handle < b.handle; });
    // Only the pointer is moved; the candidate's handle is still read for the warning below.
    ble::ServicePtr selected = std::move(candidates.back().service);
    if (candidates.size() > 1 && wait.warn) {
      std::vector<std::uint16_t> handles;
      for (const auto& c : candidates) handles.push_back(c.handle);
      wait.warn(fmt::format("warning: duplicate Palisor service instances at ATT handles [{}]; selecting newest handle {}",
                            fmt::join(handles, ", "), candidates.back().handle));
    }
    close_unselected(candidates, wait.warn);
    co_return selected;
  }
  co_return std::unexpected(fmt::format("expected at least one Palisor GATT service after {} attempts ({})",
                                        kDiscoveryAttempts, fmt::join(summaries, "; ")));
}

asio::awaitable<std::expected<CharacteristicSet, std::string>> discover_characteristics(ble::WaitContext wait,
                                                                                      ble::GattService& service) {
  CharacteristicSet set;
  // Each entry pairs a UUID with the slot in set that receives it. The first one that is missing
  // or fails ends the discovery.
  const std::pair<std::string_view, ble::CharacteristicPtr*> required[] = {
      {kCmdOutUuid, &set.cmd_out}, {kStateInUuid, &set.state_in}, {kManifestInUuid, &set.manifest_in}};
  for (const auto& [uuid, slot] : required) {
    auto found = co_await find_characteristic(wait, service, uuid, true);
    if (!found) co_return std::unexpected(std::move(found.error()));
    *slot = std::move(*found);
  }
  const std::pair<std::string_view, ble::CharacteristicPtr*> optional[] = {{kCheckoutInUuid, &set.checkout_in},
                                                                           {kTransferInUuid, &set.transfer_in}};
  // A missing one leaves its slot empty, and callers have to test for that; any other failure
  // still ends the discovery.
  for (const auto& [uuid, slot] : optional) {
    auto found = co_await find_characteristic(wait, service, uuid, false);
    if (!found) co_return std::unexpected(std::move(found.error()));
    *slot = std::move(*found);
  }
  // More lenient than the two above: any failure leaves data_out empty with a warning, and the
  // rest of the set is still returned. A characteristic that is simply missing gives no warning.
  auto data_out = co_await find_characteristic(wait, service, kDataOutUuid, false);
  if (data_out) {
    set.data_out = std::move(*data_out);
  } else if (wait.warn) {
    wait.warn("warning: data_out discovery failed: " + data_out.error());
  }
  co_return set;
}

std::uint16_t query_max_write_len(const ble::GattSession& session, const ble::WarningSink& warn) {
  ble::Result<std::uint16_t> pdu = session.max_pdu_size();
  if (!pdu) {
    if (warn) warn("warning: MaxPduSize() failed, falling back to the 20-byte write floor (perf regression): " + pdu.error().text());
    return 20;
  }
  // A write spends 3 bytes of the PDU on the ATT opcode and handle, so a PDU of 247 leaves 244.
  // The test keeps a PDU below 3 from wrapping round to a huge length.
  const std::uint16_t payload = *pdu >= 3 ? static_cast<std::uint16_t>(*pdu - 3) : std::uint16_t{0};
  // 20 is the least this returns: a PDU of 23 gives 20, and a smaller one is raised to 20 as well.
  return payload < 21 ? std::uint16_t{20} : payload;
}

asio::awaitable<std::expected<void, WriteError>> write_characteristic_value(ble::WaitContext wait,
                                                                            ble::GattCharacteristic& characteristic,
                                                                            std::vector<std::uint8_t> value) {
  ble::Result<ble::AsyncOpPtr<ble::GattWriteResult>> started = characteristic.write_with_response(std::move(value));
  // Plain text stands for a write that did not start or whose wait failed. GattWriteRejected below
  // stands for one that was answered with a bad status, so a caller can tell the two apart and
  // read the protocol error.
  if (!started) co_return std::unexpected(WriteError(started.error().text()));
  ble::WaitResult<ble::GattWriteResult> result = co_await ble::await_bounded(wait, *started);
  if (!result) co_return std::unexpected(WriteError(ble::wait_error_text(result.error())));
  if (result->status == 0) co_return std::expected<void, WriteError>{};
  co_return std::unexpected(WriteError(GattWriteRejected{result->status, result->protocol_error}));
}

bool DataPlaneFacts::should_subscribe() const {
  // All four must hold. The length test makes sure that the largest control reply fits in a single
  // write.
  return transfer_in && data_out && handler_registered && max_write_len >= kMaxDataControlBytes;
}

std::string DataPlaneFacts::line() const {
  // Prints each input beside the result, so one line shows which condition kept the subscription
  // from happening.
  return fmt::format(
      "data plane facts: transfer_in={} data_out={} handler_registered={} max_write_len={} (need >= {}) -> should_subscribe={}",
      transfer_in, data_out, handler_registered, max_write_len, kMaxDataControlBytes, should_subscribe());
}

}  // namespace palisor::ble_helper::link
