// The program's logger: records of (target, level, message) handed to one process-wide sink.
// Safe from any thread. Until a sink is installed, records are dropped.
#pragma once

#include "platform/clock/clock.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::logging {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
};

// The record line without its line feed: "[2025-01-31][13:05:09][target][WARN] message" (UTC).
std::string format_record(const Record& record);

// Where records go. write() may be called from any thread at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Which records pass: a default level and per-target caps (a cap applies to the target itself and
// to every target below it, "target::…").
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> target_levels;
  // Whether a record of this level and target passes (the longest matching target entry decides).
  bool enabled(Level level, std::string_view target) const;
};

// Targets under which our wrappers of the network libraries log what those libraries report:
// libcurl (HTTP client), cpp-httplib (HTTP protocol), OpenSSL (TLS), Asio (its asynchronous
// adapter) and the web-socket code. The program's filter caps each of them at WARN.
inline constexpr std::array<std::string_view, 5> kLibraryTargets = {"curl", "httplib", "openssl", "asio",
                                                                    "websocket"};

// The program's filter: INFO by default, the HTTP/TLS/web-socket library targets at WARN,
// palisor_lib::ble_bridge at INFO.
Filter program_filter();

// Decides which of one thread's records are written: a child program's rate while the thread
// handles that child's output (core/child_log_rate.hpp). Set per thread; asked on that thread,
// only for records that the filter passes, before they reach the sink.
class ThreadGate {
 public:
  virtual ~ThreadGate() = default;
  // Whether this record is written. The gate may write records of its own with write_admitted.
  virtual bool admit(Level level, std::string_view target, std::string_view message) = 0;
};

// Sets the calling thread's gate (null: none) and answers the one it replaces; the gate must stay
// alive until it is replaced.
ThreadGate* set_thread_gate(ThreadGate* gate);

// Installs the process-wide sink and filter (replacing the previous ones); null sink drops everything.
// Records take their time from `clock` (the system clock when null), which must stay alive until
// the next install.
void install(std::shared_ptr<Sink> sink, Filter filter, const clock::Clock* clock = nullptr);
// The largest level any record may have; Off when no sink is installed.
Level max_level();
// Whether a record of this level and target would reach the installed sink.
bool enabled(Level level, std::string_view target);
// Hands one record, stamped now, to the sink when the filter and the thread's gate let it pass;
// never throws.
void write(Level level, std::string_view target, std::string_view message);
// The same without asking the thread's gate: a record that the gate's owner has admitted itself.
void write_admitted(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Error, target, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Warn, target, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Info, target, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Debug, target, f, std::forward<Args>(a)...); }

}  // namespace palisor::logging
