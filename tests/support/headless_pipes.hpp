// The two pipes between a headless shell under test and the test: the shell reads lines from one
// and writes lines to the other; the test sends a JSON line and reads the next output line parsed.
// Test thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace palisor::testing {

class HeadlessPipes {
 public:
  HeadlessPipes();   // throws when a pipe cannot be made
  ~HeadlessPipes();  // closes all four ends
  HeadlessPipes(const HeadlessPipes&) = delete;
  HeadlessPipes& operator=(const HeadlessPipes&) = delete;

  // The descriptors the shell reads from and writes to.
  int shell_in() const { return in_[0]; }
  int shell_out() const { return out_[1]; }

  // Writes the line (a line feed is added); an ordered value keeps its members' order.
  void send(const nlohmann::json& line);
  void send(const nlohmann::ordered_json& line);
  // Writes `text` as it stands, as fast as the pipe takes it (a file of lines piped in).
  void send_text(const std::string& text);
  // Ends the shell's input.
  void close_input();
  // The next output line parsed, or null once the output ended.
  nlohmann::json next();

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string pending_;
};

}  // namespace palisor::testing
