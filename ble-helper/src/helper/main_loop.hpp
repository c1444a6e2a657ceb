// The helper's spine: start-up (event channel of 64, unbounded command channel, writer task,
// "ready", engine task), the line loop over standard input and shutdown. helper_main is the
// process entry; helper_async_main the loop itself, with its streams and engine injected.
#pragma once

#include "engine/engine.hpp"
#include "helper/line_source.hpp"
#include "runtime/select.hpp"
#include "wire/output.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace palisor::ble_helper::helper {

inline constexpr std::size_t kEventCapacity = 64;

// A context message and its chain of causes.
struct HelperError {
  std::string context;
  std::vector<std::string> causes;
  friend bool operator==(const HelperError&, const HelperError&) = default;
};

// The standard-error report: "Error: <context>", an empty line, "Caused by:" and the causes
// indented by four spaces (numbered "0: ", "1: ", … when there are several).
std::string error_report(const HelperError& error);

struct HelperIo {
  LineSource& input;       // read on a dedicated thread; must outlive any read still blocked
  wire::OutputPort& output;  // written on a dedicated thread
  // Ends the input as its end would once it is ready (the process's SIGTERM); none: only the input.
  rt::Readiness* stop = nullptr;
};

// Runs the helper until end of input, "shutdown", the stop source, a read error or the writer's end.
asio::awaitable<std::expected<void, HelperError>> helper_async_main(HelperIo io, engine::Engine& engine,
                                                                    rt::PickStart pick);

// The process entry: runs the loop on a runtime with one worker per logical processor over the
// real standard streams and the program's Bluetooth engine, writes the report of an error and ends the process
// (0 on success, 1 on error). SIGTERM ends it as the end of its input does, so the engine still
// finishes a forget it has taken.
[[noreturn]] void helper_main();

}  // namespace palisor::ble_helper::helper
