// One call of a program command as the shell delivers it from a page, and its one answer.
// A call is moved, never copied; its reply may be sent from any thread, once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace palisor::shell {

using Json = nlohmann::json;
// Answers and event payloads keep the member order their writer chose (records written "in this
// order"); a plain Json converts to it with its members in byte order.
using OrderedJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// The single answer of a call: the command's result (ok) or its error value.
struct CallAnswer {
  bool ok = true;
  OrderedJson value;
};

// Sends the answer of one call. Sending twice is a programming error; the second is dropped.
using ReplySender = std::function<void(CallAnswer)>;

struct IpcCall {
  std::string command;                    // exact name the page invoked
  std::variant<Json, Bytes> payload;      // the arguments object (any JSON value) or a raw body
  std::map<std::string, std::string> headers;
  std::string window;                     // label of the calling window
  ReplySender reply;
};

// The program's entry for every call of a program command; answers false for an unknown name
// (the shell then answers with its own not-found error) and true when it took the call.
using InvokeHandler = std::function<bool(IpcCall&&)>;

// The shell's own error for a name no command has.
std::string command_not_found_text(const std::string& command);

}  // namespace palisor::shell
