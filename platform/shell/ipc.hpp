// One call of a program command as the shell delivers it from a page, and its one answer.
// A call is moved, never copied; its reply may be sent from any thread, once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace palisor::shell {

using Json = nlohmann::json;
// Answers and event payloads keep the member order their writer chose (records written "in this
// order"); a plain Json converts to it with its members in byte order.
using OrderedJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A value already written as compact JSON text, in pieces that joined make the one value (a large
// list is never copied into one buffer). The bytes are those the shell's own writer would make of
// the same value; the shell puts them into the reply as they are.
struct WrittenJson {
  explicit WrittenJson(std::vector<std::string> text) : pieces(std::move(text)) {}
  std::vector<std::string> pieces;
  // The whole text in one string.
  std::string joined() const;
};

// The single answer of a call: the command's result (ok) or its error value. When `written` is
// set it is the answer's text and `value` is unused.
struct CallAnswer {
  bool ok = true;
  OrderedJson value;
  std::optional<WrittenJson> written = std::nullopt;
};

// Sends the answer of one call. Sending twice is a programming error; the second is dropped.
using ReplySender = std::function<void(CallAnswer)>;

struct IpcCall {
  std::string command;                    // exact name the page invoked
  std::variant<Json, Bytes> payload;      // the arguments object (any JSON value) or a raw body
  std::map<std::string, std::string> headers;
  std::string window;                     // label of the calling window
  ReplySender reply;
  // Tells the shell whether the call now waits on something that only a later input could bring
  // (a cancel of a generation that no call has started): while it waits so it holds no room the
  // later input may need, and once the input has ended, calls that all wait so no longer keep the
  // program running. A shell that keeps no more calls waiting so answers it at once as at an exit.
  // Empty when the shell has no end of input. Any thread, any number of times, until the call is
  // answered.
  std::function<void(bool)> waits_on_input;
  // Takes the answer before the program keeps what only an answered call may keep (a file moved
  // into place): true when the call is open, and then the shell answers it no more itself but
  // waits for `reply`, even at its end; false when the shell answered it already (at its end).
  // Empty when the shell never ends a call itself. Any thread.
  std::function<bool()> reserve_reply;
  // Gives the answer the shell sends should it end the call itself (at its end, the call still
  // open), in place of its "command {name} ended without an answer": the words of a wait that the
  // program's stop ends. Empty when the shell never ends a call itself. Any thread.
  std::function<void(CallAnswer)> ending_answer;
};

// The program's entry for every call of a program command; answers false for an unknown name
// (the shell then answers with its own not-found error) and true when it took the call.
using InvokeHandler = std::function<bool(IpcCall&&)>;

// The shell's own error for a name no command has.
std::string command_not_found_text(const std::string& command);

}  // namespace palisor::shell
