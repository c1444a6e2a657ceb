#include "helper/main_loop.hpp"

#include "engine/program_engine.hpp"
#include "helper/line_text.hpp"
#include "runtime/blocking_lane.hpp"
#include "runtime/task.hpp"
#include "wire/command.hpp"
#include "wire/writer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace palisor::ble_helper::helper {
namespace {

// First failure wins: the writer as a task, then its I/O error, then the input's read error.
std::expected<void, HelperError> map_results(const rt::Outcome<wire::WriterResult>& writer,
                                             const std::optional<wire::IoError>& read_error) {
  if (const auto* cancelled = std::get_if<rt::Cancelled>(&writer)) {
    return std::unexpected(HelperError{"stdout writer task failed", {rt::failure_text(*cancelled)}});
  }
  if (const auto* panicked = std::get_if<rt::Panicked>(&writer)) {
    return std::unexpected(HelperError{"stdout writer task failed", {rt::failure_text(*panicked)}});
  }
  if (const auto& written = std::get<0>(writer); !written) {
    return std::unexpected(HelperError{"failed writing helper stdout", {written.error().message}});
  }
  if (read_error) return std::unexpected(HelperError{"failed reading helper stdin", {read_error->message}});
  return {};
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void internal_fault(std::string_view what) {
  write_stderr(fmt::format("internal fault: {}\n", what));
  std::_Exit(101);
}

}  // namespace

std::string error_report(const HelperError& error) {
  std::string report = fmt::format("Error: {}\n", error.context);
  if (error.causes.empty()) return report;
  report.append("\nCaused by:\n");
  if (error.causes.size() == 1) return report + fmt::format("    {}\n", error.causes[0]);
  for (std::size_t i = 0; i < error.causes.size(); ++i) report.append(fmt::format("    {}: {}\n", i, error.causes[i]));
  return report;
}

asio::awaitable<std::expected<void, HelperError>> helper_async_main(HelperIo io, engine::Engine& engine,
                                                                    rt::PickStart pick) {
  const auto executor = co_await asio::this_coro::executor;
  auto event_channel = rt::bounded_channel<wire::Emit>(kEventCapacity);
  auto& events = event_channel.first;
  auto command_channel = rt::unbounded_channel<wire::HelperCommand>();
  auto& commands = command_channel.first;
  rt::BlockingLane stdout_lane;
  rt::BlockingLane stdin_lane;

  auto writer = rt::spawn_task(executor, wire::run_writer(std::move(event_channel.second), io.output, stdout_lane));
  // co_await stays out of conditions and takes named values only: GCC 12 miscompiles temporaries
  // and conditions around it.
  wire::Emit ready = wire::Ready{};
  const bool ready_sent = co_await events.async_send(std::move(ready), asio::use_awaitable);
  if (!ready_sent) throw std::logic_error("writer alive");
  rt::spawn_task(executor, engine.run(events, std::move(command_channel.second)));  // detached

  // One read at a time is asked of the stdin thread; its item arrives on this channel.
  auto item_channel = rt::unbounded_channel<ReadItem>();
  auto& item_sender = item_channel.first;
  auto& items = item_channel.second;
  bool reading = false;
  std::optional<wire::IoError> read_error;
  std::vector<rt::Readiness*> sources;  // the writer's end first, then the next input item, then the stop
  sources.push_back(&writer);
  sources.push_back(&items);
  if (io.stop != nullptr) sources.push_back(io.stop);
  for (bool running = true; running;) {
    if (!reading) {
      stdin_lane.post([&input = io.input, to = item_sender]() mutable { to.try_send(input.next()); });
      reading = true;
    }
    const std::size_t first = co_await rt::select_ready(sources, pick);
    if (first == 0) {
      // The writer ended first: return at once with its result; the engine is not waited for.
      events.reset();
      commands.reset();
      co_return map_results(co_await writer.async_join(asio::use_awaitable), std::nullopt);
    }
    if (first == 2) break;  // as at the end of input; the read still under way is left to itself
    ReadItem item = std::move(*items.try_receive());
    reading = false;
    if (std::holds_alternative<EndOfInput>(item)) break;
    if (auto* error = std::get_if<wire::IoError>(&item)) {
      read_error = std::move(*error);
      break;
    }
    if (std::holds_alternative<LineTooLong>(item)) {
      wire::Emit warning = wire::Log{
          wire::LogLevel::Warn, fmt::format("unrecognized stdin line: line is longer than {} bytes", kMaxLineBytes)};
      co_await events.async_send(std::move(warning), asio::use_awaitable);
      continue;
    }
    std::string_view text = std::get<Line>(item).bytes;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!is_valid_utf8(text)) {
      read_error = wire::IoError{0, "stream did not contain valid UTF-8"};
      break;
    }
    text = trim_white_space(text);
    if (text.empty()) continue;
    auto command = wire::parse_helper_command(text);
    if (!command) {
      // The rejected line itself is never echoed.
      wire::Emit warning = wire::Log{wire::LogLevel::Warn, "unrecognized stdin line: " + command.error()};
      co_await events.async_send(std::move(warning), asio::use_awaitable);
      continue;
    }
    if (std::holds_alternative<wire::Shutdown>(*command)) {
      running = false;
      continue;
    }
    commands.try_send(std::move(*command));  // dropped without a word once the engine has ended
  }

  events.reset();
  commands.reset();
  co_return map_results(co_await writer.async_join(asio::use_awaitable), read_error);
}

void helper_main() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows as EPIPE on the write
  // Long-lived on purpose: the process ends with _Exit while the stdin thread may still block.
  static FdLineSource input(STDIN_FILENO);
  static wire::FdOutput output(STDOUT_FILENO);
  static std::unique_ptr<engine::ProgramEngine> program = engine::make_program_engine(
      std::getenv("PALISOR_BLE_SIM"), [](const std::string& line) { write_stderr(line + "\n"); }, rt::random_start());
  static asio::io_context runtime;
  static auto work = asio::make_work_guard(runtime);
  // SIGTERM is taken as the end of input; the sender stays with the handler for the process's life.
  static auto stop = rt::unbounded_channel<std::monostate>();
  static asio::signal_set terminate(runtime, SIGTERM);
  terminate.async_wait([to = stop.first](const std::error_code& failed, int) mutable {
    if (!failed) to.try_send(std::monostate{});
  });

  std::promise<std::expected<void, HelperError>> finished;
  asio::co_spawn(runtime, helper_async_main(HelperIo{input, output, &stop.second}, *program->engine, rt::random_start()),
                 [&finished](std::exception_ptr fault, std::expected<void, HelperError> result) {
                   if (fault) {
                     try {
                       std::rethrow_exception(fault);
                     } catch (const std::exception& e) {
                       internal_fault(e.what());
                     } catch (...) {
                       internal_fault("unknown exception");
                     }
                   }
                   finished.set_value(std::move(result));
                 });
  try {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) std::thread([] { runtime.run(); }).detach();
  } catch (const std::system_error&) {
    internal_fault("Failed building the Runtime");
  }
  const auto result = finished.get_future().get();
  if (result) std::_Exit(0);
  write_stderr(error_report(result.error()));
  std::_Exit(1);
}

}  // namespace palisor::ble_helper::helper
