// Writes the command reference (docs/commands.md) of the program's command table to the file
// named by its one argument, or to standard output without one. Built with the program; the build
// writes build/<preset>/docs/commands.md with it.
#include "app/command_reference.hpp"
#include "app/program_command_table.hpp"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string text =
      palisor::folded_reference_page(palisor::command_reference_markdown(palisor::program_command_table()));
  if (argc > 1) {
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return file ? 0 : 1;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
