// A secret handed to the program as a std::string (a passphrase argument, a keychain answer) made
// into a SecretText: copied, and the string wiped at once. Pure function, any thread.
#pragma once

#include "db/database_key.hpp"

#include <string>

namespace palisor::db {

// A SecretText of `text`'s characters; `text` is wiped (wipe_secret: its whole buffer).
SecretText take_secret_text(std::string& text);

}  // namespace palisor::db
