/*
 * Drains the event channel one event at a time, awaiting each write on the blocking lane before
 * taking the next event, which keeps the lines in order.
 */
#include "wire/writer.hpp"

#include <asio/use_awaitable.hpp>

#include <cerrno>

namespace palisor::ble_helper::wire {

std::expected<void, IoError> write_emit_line(const Emit& event, OutputPort& out) {
  return out.write_all(emit_line(event));
}

asio::awaitable<WriterResult> run_writer(rt::Receiver<Emit> events, OutputPort& out, rt::BlockingLane& lane) {
  for (;;) {
    std::optional<Emit> event = co_await events.async_receive(asio::use_awaitable);
    if (!event) co_return WriterResult{};
    // The event is moved into the job, which so carries its own data to the lane; `out` is
    // captured by reference.
    std::move_only_function<std::expected<void, IoError>()> job = [&out, e = std::move(*event)]() {
      return write_emit_line(e, out);
    };
    auto written = co_await lane.async_run(std::move(job), asio::use_awaitable);
    if (!written) {
      if (written.error().os_code == EPIPE) co_return WriterResult{};  // the desktop program left
      co_return std::unexpected(written.error());
    }
  }
}

}  // namespace palisor::ble_helper::wire
