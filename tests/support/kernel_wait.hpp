// Whether a thread of this process sleeps in the kernel's wait of a mutex or condition variable,
// as /proc/self/task/<tid>/syscall tells: a test's barrier for "this thread has reached a wait
// and stays there", where the code under test offers no count of its waiters. Any thread.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace palisor::testing {

inline bool sleeps_in_futex_wait(pid_t tid) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;  // "running" while it runs, else the number of the call it is in
  if (!(syscall_file >> number) || number.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stol(number) == SYS_futex;
}

}  // namespace palisor::testing
