#include "line_mutations.hpp"

namespace palisor::testing {

std::vector<std::string> line_mutations(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    out.emplace_back(line.substr(0, i));
    // All bits (a byte that breaks UTF-8) and the lowest bit (a neighbouring character:
    // '{' becomes 'z', '"' becomes '#', one digit another).
    for (const unsigned mask : {0xFFu, 0x01u}) {
      std::string flipped(line);
      flipped[i] = static_cast<char>(static_cast<unsigned char>(flipped[i]) ^ mask);
      out.push_back(std::move(flipped));
    }
    std::string doubled(line);
    doubled.insert(i, 1, line[i]);
    out.push_back(std::move(doubled));
  }
  out.push_back(std::string(line) + std::string(line));
  return out;
}

}  // namespace palisor::testing
