#include "restore/commands.hpp"

#include "restore/pending_restore.hpp"

namespace palisor::restore {

std::vector<command::CommandSpec> restore_commands() {
  using command::Answer;
  using command::Mode;
  using command::Text;
  std::vector<command::CommandSpec> list;
  // No age check: an expired restore that nobody has claimed yet can still be cancelled.
  list.push_back(command::make_command(
      "cancel_restore", Mode::AtOnce,
      [](const std::string& token) -> Answer {
        if (auto cancelled = cancel_pending_restore(token); !cancelled) return command::error_text(std::move(cancelled.error()));
        return OrderedJson(nullptr);
      },
      Text{"token"}));
  return list;
}

}  // namespace palisor::restore
