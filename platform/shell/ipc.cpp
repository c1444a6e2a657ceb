/*
 * Joins the pieces of written JSON into one text and words the error for an unknown command.
 */
#include "platform/shell/ipc.hpp"

namespace palisor::shell {

std::string WrittenJson::joined() const {
  std::size_t size = 0;
  // Summed first so the appends below never reallocate; no pieces give an empty text.
  for (const std::string& piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string& piece : pieces) text += piece;
  return text;
}

std::string command_not_found_text(const std::string& command) {
  return "command " + command + " not found";
}

}  // namespace palisor::shell
