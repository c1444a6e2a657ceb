/*
 * Turns a prompt's outcome into the command's reply text, writing each message straight into one
 * JSON array. The key names and their order in record_fields must stay the same as the keys
 * written here.
 */
#include "prompts/prompt_reply.hpp"

#include "core/json_text.hpp"

#include <utility>

namespace palisor::prompt_library {

std::vector<std::string> record_fields(std::type_identity<ChatMessage>) { return {"role", "content"}; }

}  // namespace palisor::prompt_library

namespace palisor::prompts {

command::TextOutcome<command::ListOf<prompt_library::PromptMessage>> prompt_command_reply(PromptOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Static, so each key is put into its written form once, on the first successful reply, and
  // reused after that.
  static const std::string kRole = JsonTextWriter::written_key("role");
  static const std::string kContent = JsonTextWriter::written_key("content");
  JsonTextWriter out;
  out.begin_array();
  for (auto& message : *outcome) {
    out.begin_object();
    out.key(kRole);
    out.value(std::move(message.role));
    out.key(kContent);
    out.value(std::move(message.content));
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

}  // namespace palisor::prompts
