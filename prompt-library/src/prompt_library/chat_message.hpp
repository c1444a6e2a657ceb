// ChatMessage: one message of a chat prompt as the prompt builders return it (system first, then
// user). A plain value; safe to share between threads once built.
#pragma once

#include <string>

namespace palisor::prompt_library {

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// The name the AI commands give the same record.
using PromptMessage = ChatMessage;

}  // namespace palisor::prompt_library
