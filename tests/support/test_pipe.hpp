// A pipe for tests of the code that reads or writes a child's streams: both ends close-on-exec,
// whole writes on the write end, and the write end closed on request (the read end is the
// caller's to hand over or close). One thread at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace palisor::testing {

struct TestPipe {
  int read = -1;
  int write = -1;
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  // Writes all of `bytes` to the write end.
  void put(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(write, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("pipe write");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
};

}  // namespace palisor::testing
