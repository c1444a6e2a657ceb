// begin_serving_request opens a lease through the registry; end_serving_request drops one.
#include "serving_request/commands.hpp"

#include "serving_request/lease_resolution.hpp"
#include "serving_request/serving_requests.hpp"

namespace palisor {

using namespace command;

// Builds the two command entries that open and end a serving lease on the shared ServingRequests
// state. Opening passes open_serving_lease's result on unchanged.
std::vector<CommandSpec> serving_request_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "begin_serving_request", Mode::AtOnce,
      [](std::string task, std::string model, std::shared_ptr<ServingRequests> requests) {
        return open_serving_lease(*requests, task, model);
      },
      Text{"task"}, Text{"model"}, State<ServingRequests>{}));
  list.push_back(make_command(
      "end_serving_request", Mode::AtOnce,
      [](std::string id, std::shared_ptr<ServingRequests> requests) -> TextOutcome<void> {
        auto ended = end_serving_lease(*requests, id);
        // Ending answers plain text on failure, so the error is flattened to its message here.
        // Success carries no value.
        if (!ended) return error_text(std::string(ended.error().text()));
        return {};
      },
      Text{"id"}, State<ServingRequests>{}));
  return list;
}

}  // namespace palisor
