/*
 * Carries JSON lines to a headless shell through one pipe and gathers its output from the other in
 * pending_ until a line is whole. Reads and writes block.
 */
#include "headless_pipes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>

namespace palisor::testing {

HeadlessPipes::HeadlessPipes() {
  if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe");
}

HeadlessPipes::~HeadlessPipes() {
  for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void HeadlessPipes::close_input() {
  if (in_[1] >= 0) ::close(in_[1]);
  // The -1 keeps the destructor from closing a number that may since belong to another descriptor.
  in_[1] = -1;
}

void HeadlessPipes::send(const nlohmann::json& line) {
  const std::string text = line.dump() + "\n";
  // The pipe must take the whole line in one write.
  ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void HeadlessPipes::send(const nlohmann::ordered_json& line) {
  const std::string text = line.dump() + "\n";
  ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void HeadlessPipes::send_text(const std::string& text) {
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(in_[1], text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "the shell's input took no more";
    // A write may take only part, so the next resumes after it.
    written += static_cast<std::size_t>(n);
  }
}

nlohmann::json HeadlessPipes::next() {
  for (;;) {
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      nlohmann::json value = nlohmann::json::parse(pending_.substr(0, newline));
      // Bytes after the line feed wait for the next call: "{}\n[1" yields {} and leaves "[1".
      pending_.erase(0, newline + 1);
      return value;
    }
    char chunk[65536];
    const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
    // A last line without a line feed is not returned.
    if (n <= 0) return nullptr;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace palisor::testing
