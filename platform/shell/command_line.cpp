// Linux keeps the arguments of every process in /proc/self/cmdline, each ended by a NUL byte.
#include "platform/shell/command_line.hpp"

#include <fstream>
#include <iterator>

namespace palisor::shell {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  return args;
}

}  // namespace palisor::shell
