// The parameter kind of a secret argument (a passphrase): read like Text, but the string is moved
// out of the call's parsed arguments (take_secret) and the member left there is wiped, so the only
// copy is the body's. The body receives std::string and wipes it once it has taken what it needs.
// Used with make_command like any kind of command.hpp.
#pragma once

#include "core/command.hpp"

#include <string>
#include <string_view>

namespace palisor::command {

// Found by argument-dependent lookup from make_command.
detail::Read<std::string> read_param(const CallContext& ctx, const Secret& kind);

namespace detail {
template <> struct KindValue<Secret> { using type = std::string; };
}  // namespace detail

}  // namespace palisor::command
