/*
 * Reads a required string argument by moving it out of the parsed call and wiping what stays
 * behind; a non-string goes to value_read for its type error.
 */
#include "core/secret_argument.hpp"

#include "core/secret_wipe.hpp"
#include "core/value_read.hpp"

namespace palisor::command {

detail::Read<std::string> read_param(const CallContext& ctx, const Secret& kind) {
  return detail::read_required<std::string>(ctx, kind.key, [](Json& value) -> detail::Read<std::string> {
    if (!value.is_string()) return value_read::text(value);  // the reader's type error
    return take_secret(value.get_ref<std::string&>());
  });
}

}  // namespace palisor::command
