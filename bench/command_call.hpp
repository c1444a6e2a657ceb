// One command call through the dispatcher as the main window sends it, waited for on this thread.
#pragma once

#include "core/dispatcher.hpp"

#include <future>
#include <string>
#include <utility>

namespace palisor::bench {

inline shell::CallAnswer call_and_wait(const Dispatcher& dispatcher, std::string command, shell::Json payload) {
  std::promise<shell::CallAnswer> answered;
  shell::IpcCall call;
  call.command = std::move(command);
  call.payload = std::move(payload);
  call.window = "main";
  call.reply = [&answered](shell::CallAnswer answer) { answered.set_value(std::move(answer)); };
  dispatcher.invoke_handler(std::move(call));
  return answered.get_future().get();
}

}  // namespace palisor::bench
