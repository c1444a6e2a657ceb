// The built palisor-ble-helper as a child with three pipes: bytes written to its standard input
// from a thread of their own (so large inputs never deadlock against its output), its standard
// output read line by line, its standard error collected at the end. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace palisor::testing {

// A system bus address where no bus listens.
inline constexpr std::string_view kNoSystemBus = "unix:path=/nonexistent/palisor-test/system_bus_socket";

class HelperChild {
 public:
  // `extra_env` ("NAME=value") joins the test's environment, which never passes PALISOR_BLE_SIM and
  // points DBUS_SYSTEM_BUS_ADDRESS at kNoSystemBus unless `extra_env` names a bus.
  explicit HelperChild(std::vector<std::string> extra_env = {});
  ~HelperChild();  // closes every pipe and waits for the child
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;

  // Writes the bytes to standard input (from a thread; returns at once). Call once at most.
  void write_input(std::string bytes, bool close_after);
  // Writes one line (an LF is added) to standard input at once; not with write_input.
  void write_line(const std::string& line);
  // Closes the child's standard input (after the pending write, if any).
  void close_input();
  // The next line of standard output without its LF, or nothing at its end.
  std::optional<std::string> next_line();
  // The same, or nothing when no whole line came within `bound` (the output stays open).
  std::optional<std::string> next_line_within(std::chrono::milliseconds bound);
  // Closes the reading end of the child's standard output.
  void close_output();
  // Reads standard output to its end and waits: answers the remaining lines.
  std::vector<std::string> finish();
  int exit_code() const { return exit_code_; }
  pid_t pid() const { return pid_; }
  const std::string& error_text() const { return error_text_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::thread input_writer_;
  bool close_after_write_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
  std::string error_text_;
  int exit_code_ = -1;

  // A whole line of the buffer, if one is there.
  std::optional<std::string> take_buffered_line();
};

}  // namespace palisor::testing
