// The writer task: the only writer of standard output. It takes events from the event channel
// in order and writes each as its own line, one write and flush per event, on a blocking lane so
// no runtime thread blocks. It ends with success when the channel is closed and empty or when
// the reader of standard output has gone (broken pipe), and with the I/O error of any other
// failed write; queued events are then lost.
#pragma once

#include "runtime/blocking_lane.hpp"
#include "runtime/channel.hpp"
#include "wire/emit.hpp"
#include "wire/output.hpp"

#include <asio/awaitable.hpp>

#include <expected>

namespace palisor::ble_helper::wire {

using WriterResult = std::expected<void, IoError>;

// Serialises one event into a fresh buffer, with its line feed, and writes it to `out`.
std::expected<void, IoError> write_emit_line(const Emit& event, OutputPort& out);

// Runs until the channel ends or a write fails; `out` and `lane` outlive the task.
asio::awaitable<WriterResult> run_writer(rt::Receiver<Emit> events, OutputPort& out, rt::BlockingLane& lane);

}  // namespace palisor::ble_helper::wire
