/*
 * Turns helper events into transfer messages and passes them through a bounded channel to one
 * receiver thread, which calls the bundle handler. The first accepted message starts that thread
 * and a ticker, which posts the time through its own copy of the sender. The slot's mutex guards
 * the start, the posting and the stop, while ticker_mutex guards only the stop flag and the
 * ticker's wake; where both are needed, the slot's mutex is taken first. Once stopping is set it
 * stays set, so a stopped worker is not started again.
 */
#include "companion/bundle_channel.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/helper_stderr.hpp"
#include "companion/inbox.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"

namespace palisor::companion {
namespace {

using BundleChannel = Channel<TransferMessage>;

// The pointer leads into the message itself, so it is good only until the message is moved.
// SessionOpen, Reset and Tick carry no token and give null.
const std::string* token_of(const TransferMessage& message) {
  if (const auto* announce = std::get_if<transfer::Announce>(&message)) return &announce->announcement.token;
  if (const auto* chunk = std::get_if<transfer::Chunk>(&message)) return &chunk->token;
  if (const auto* failed = std::get_if<transfer::MemberFailed>(&message)) return &failed->token;
  return nullptr;
}

// A message's weight against the byte bound: a chunk's bytes, every other message one byte.
std::size_t weight_of(const TransferMessage& message) {
  // A chunk of 1000 data bytes with a 10-byte token and a 4-byte member id weighs 1000 + 10 + 4 +
  // 1 = 1015. The added one keeps an empty chunk from weighing nothing.
  if (const auto* chunk = std::get_if<transfer::Chunk>(&message)) {
    return chunk->data.size() + chunk->token.size() + chunk->member_id.size() + 1;
  }
  return 1;
}

// Every message comes from the helper's lines (the phone's through it) or from its link and the
// ticks that follow them: what its handling logs passes the helper's rate, an Error record drawing
// on the reserve.
void run_receiver(BundleHandler handler, BundleChannel::Receiver receiver, std::shared_ptr<ChildLogRate> rate,
                  clock::Clock& clock) {
  for (;;) {
    // Waits without a time limit; any result other than an item ends the thread.
    auto next = receiver.recv(clock::system_clock(), std::nullopt);
    if (next.kind != WaitKind::Item) return;
    // With no handler installed the messages are still taken and dropped, so the channel does not
    // fill up.
    if (!handler) continue;
    std::optional<ChildRecordScope> rated;
    // The scope is made anew for each message and ends after the handler returns, so waiting for
    // the next message is outside it.
    if (rate) rated.emplace(*rate, clock, ScopeBudget::ByLevel, write_helper_left_out);
    handler(std::move(*next.item));
  }
}

void run_ticker(clock::Clock& clock, BundleChannelSlot& slot, BundleChannel::Sender sender) {
  for (;;) {
    // Waits on the slot's clock, so tests move time by hand; stop_bundle_worker wakes it.
    auto fired = std::make_shared<bool>(false);
    // The callback shares ownership of the flag, which therefore outlives this round of the loop
    // if the callback runs late. The slot is held only by reference, so it must outlive the
    // ticker.
    clock::TimerHandle timer = clock.call_after(kBundleTickInterval, [&slot, fired] {
      std::lock_guard lock(slot.ticker_mutex);
      *fired = true;
      slot.ticker_wake.notify_all();
    });
    {
      std::unique_lock lock(slot.ticker_mutex);
      // The condition is checked under ticker_mutex, where both flags are set, so a wake sent
      // before the wait begins is not lost.
      slot.ticker_wake.wait(lock, [&] { return *fired || slot.stopping; });
      if (slot.stopping) {
        // Released before the cancel because the timer's callback takes the same mutex; a cancel
        // that waited for a running callback would otherwise block for good.
        lock.unlock();
        timer.cancel();
        return;
      }
    }
    // A refused send ends the ticker, since nothing is left to take its ticks.
    if (!sender.send(transfer::Tick{monotonic_seconds()})) return;
  }
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// A negative number, a fraction, a number written as a string and a missing key all give nothing;
// the caller picks the fallback.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::optional<TransferMessage> bundle_event_message(const nlohmann::json& event) {
  const std::string type = text_member(event, "type");
  std::string token = text_member(event, "token");
  std::string member_id = text_member(event, "member_id");
  if (type == "l2cap_bundle_abort") {
    logging::warn(kBridgeTarget, "bundle abort token={} member={} reason={}", quoted_for_log(token),
                  quoted_for_log(member_id), quoted_for_log(text_member(event, "reason")));
    // The helper's reason goes only into the log; the handler sees the fixed code.
    return transfer::MemberFailed{std::move(token), std::move(member_id), "io_error"};
  }
  if (type != "l2cap_bundle_chunk") return std::nullopt;
  const std::uint64_t offset = unsigned_member(event, "offset").value_or(0);
  auto data = base64::decode(text_member(event, "data"));
  if (!data) {
    logging::warn(kBridgeTarget, "bundle chunk base64 decode failed: {}", data.error().text());
    return std::nullopt;
  }
  if (logging::enabled(logging::Level::Debug, kBridgeTarget)) {
    const auto gatt = unsigned_member(event, "gatt_ms");
    logging::debug(kBridgeTarget, "[bundle_timing] token={} member={} offset={} bytes={} gatt={}", token, member_id,
                   offset, data->size(), gatt ? std::to_string(*gatt) : std::string("-"));
  }
  return transfer::Chunk{std::move(token), std::move(member_id), std::string(data->begin(), data->end()), offset};
}

std::uint64_t monotonic_seconds() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The cast cuts to whole seconds: the first call gives 0, and 5.9 seconds later the answer is 5.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

void submit_transfer_message(const AppHandle& app, TransferMessage message) {
  if (auto bridge = app.try_state<BleBridgeState>()) submit_transfer_message(*bridge, std::move(message));
}

void submit_transfer_message(BleBridgeState& bridge, TransferMessage message) {
  // Checked before the lock and before the worker's start, so a refused message starts no threads.
  if (const std::string* token = token_of(message); token != nullptr && !validate_safe_token(*token)) {
    logging::warn(kBridgeTarget, "SECURITY: dropping bundle event with unsafe token {}", quoted_for_log(*token));
    return;
  }
  BundleChannelSlot& slot = bridge.bundle_channel;
  // Held from the check for a worker through the send, so two first messages cannot start two
  // workers, and messages posted here enter the channel in the order their callers got the lock.
  std::lock_guard lock(slot.mutex);
  if (!slot.sender) {
    {
      std::lock_guard stop(slot.ticker_mutex);
      // An empty sender means either not yet started or already stopped; the flag tells them
      // apart, so a late message does not start a new worker during exit.
      if (slot.stopping) return;
    }
    auto [sender, receiver] = BundleChannel::make(kBundleChannelBounds);
    clock::Clock& ticker_clock = slot.ticker_clock != nullptr ? *slot.ticker_clock : clock::system_clock();
    // Nothing is ever sent on this channel. Its closing is the signal, which gives
    // stop_bundle_worker a wait with a time limit that a thread join lacks.
    auto [ended_sender, ended] = Channel<std::monostate>::make();
    slot.receiver_ended.emplace(std::move(ended));
    slot.receiver = std::thread(
        [handler = slot.handler, rate = bridge.helper_log_rate, &ticker_clock,
         ended_sender = std::optional(std::move(ended_sender))](BundleChannel::Receiver messages) mutable {
          // The handler is moved in, so the thread's copy is gone before the end is signalled on
          // the next line.
          run_receiver(std::move(handler), std::move(messages), std::move(rate), ticker_clock);
          ended_sender.reset();  // the end of this thread's work: stop_bundle_worker may wait for it
        },
        std::move(receiver));
    slot.ticker = std::thread(run_ticker, std::ref(ticker_clock), std::ref(slot), sender);
    slot.sender.emplace(std::move(sender));
  }
  // Weighed first, because the send moves the message away.
  const std::size_t weight = weight_of(message);
  (void)slot.sender->send(std::move(message), weight);
}

void wait_for_bundle_room(const AppHandle& app) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) return;
  std::optional<BundleChannel::Sender> sender;
  {
    // Only the copying of the sender happens under the lock. Waiting with it held would block
    // every submitter and the stop.
    std::lock_guard lock(bridge->bundle_channel.mutex);
    if (bridge->bundle_channel.sender) sender.emplace(*bridge->bundle_channel.sender);
  }
  if (sender) (void)sender->wait_for_room();
}

BundleChannelSlot::~BundleChannelSlot() {
  {
    std::lock_guard stop(ticker_mutex);
    stopping = true;
  }
  // The ticker must wake and end, because its copy of the sender would otherwise keep the receiver
  // waiting after the slot's own is reset.
  ticker_wake.notify_all();
  sender.reset();
  if (ticker.joinable()) ticker.join();
  if (receiver.joinable()) receiver.join();
}

void stop_bundle_worker(const AppHandle& app) {
  if (auto bridge = app.try_state<BleBridgeState>()) stop_bundle_worker(*bridge);
}

bool stop_bundle_worker(const AppHandle& app, clock::Duration limit) {
  // Stays true when no bridge state is registered or no worker ever ran.
  bool ended = true;
  if (auto bridge = app.try_state<BleBridgeState>()) stop_bundle_worker(*bridge, limit, &ended);
  return ended;
}

void stop_bundle_worker(BleBridgeState& bridge, std::optional<clock::Duration> limit, bool* ended) {
  BundleChannelSlot& slot = bridge.bundle_channel;
  std::thread receiver;
  std::thread ticker;
  std::optional<Channel<std::monostate>::Receiver> receiver_ended;
  clock::Clock* clock = nullptr;
  {
    std::lock_guard lock(slot.mutex);
    {
      std::lock_guard stop(slot.ticker_mutex);
      slot.stopping = true;
    }
    slot.ticker_wake.notify_all();
    slot.sender.reset();
    // The threads are moved out so that they are joined without the slot's mutex: a handler under
    // way may itself submit a message, which needs that mutex. A second stop finds nothing left to
    // join.
    receiver = std::move(slot.receiver);
    ticker = std::move(slot.ticker);
    receiver_ended = std::exchange(slot.receiver_ended, std::nullopt);
    clock = slot.ticker_clock != nullptr ? slot.ticker_clock : &clock::system_clock();
  }
  if (ticker.joinable()) ticker.join();
  // Without a limit this wait is skipped and the join below takes as long as the handler does.
  // With one, a closed channel means the thread's work is done and the join is short.
  if (receiver.joinable() && limit && receiver_ended &&
      receiver_ended->recv(*clock, *limit).kind == WaitKind::TimedOut) {
    // Still busy with a message past the limit: it keeps what it uses (its handler holds the
    // application) and the program ends around it.
    logging::warn(kBridgeTarget, "the bundle receiver is still busy at exit; the program ends without it");
    // Destroying a thread object that is still joinable would terminate the program, so it is let
    // go first. This path leaves the slot's handler in place.
    receiver.detach();
    if (ended != nullptr) *ended = false;
    return;
  }
  if (receiver.joinable()) receiver.join();
  // The handler holds the application handle, whose registry holds this state: let both go.
  std::lock_guard lock(slot.mutex);
  slot.handler = nullptr;
}

}  // namespace palisor::companion
