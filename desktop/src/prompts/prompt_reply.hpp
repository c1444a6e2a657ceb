// The one reply step of every prompt command: the messages as a JSON array of {"role","content"}
// objects in their order, or the failure text as a bare JSON string. Pure, any thread.
#pragma once

#include "core/answer_form.hpp"
#include "prompt_library/chat_message.hpp"

#include <expected>
#include <string>
#include <type_traits>
#include <vector>

namespace palisor::prompt_library {

// The keys of one message object, for the command reference.
std::vector<std::string> record_fields(std::type_identity<ChatMessage>);

}  // namespace palisor::prompt_library

namespace palisor::prompts {

using PromptMessages = std::vector<prompt_library::PromptMessage>;
// What a prompt command's work answers: its messages or one failure text.
using PromptOutcome = std::expected<PromptMessages, std::string>;

command::TextOutcome<command::ListOf<prompt_library::PromptMessage>> prompt_command_reply(PromptOutcome outcome);

}  // namespace palisor::prompts
