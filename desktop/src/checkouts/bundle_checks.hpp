// The checkout side of the companion bridge's sweep of landed bundles: whether a landed bundle
// was discarded (a tombstone in `discarded_bundles` of the main database) and the revocation of
// a discarded bundle's checkout in both databases. The caller holds the locks of both
// connections, main first, for the whole sweep; these take no lock themselves.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"

#include <expected>
#include <string_view>

namespace palisor::checkouts {

// Whether `discarded_bundles` on this connection holds a tombstone for the token and manifest
// digest, or the engine's failure.
std::expected<bool, db::SqlError> count_discarded_bundles(db::Connection& connection, std::string_view token,
                                                          std::string_view manifest_sha256);

// Writes the tombstone (token, manifest digest) into `discarded_bundles`; an identical one is left
// as it is.
std::expected<void, db::SqlError> insert_discarded_bundle(db::Connection& main, std::string_view token,
                                                          std::string_view manifest_sha256);

// count_discarded_bundles on the main connection; a failure counts as not discarded.
bool bundle_is_discarded(db::Connection& main, std::string_view token, std::string_view manifest_sha256);

// Revokes the checkout `token` in the main and then the demonstration database, only where it is
// "checked-out" or "lost" (a returned or revoked row, or no row, changes nothing). A database that
// fails is reported on standard error and in the log ("[bundle] gc flip failed ({token}): {why}")
// and the other is still done. Always answers true.
bool gc_flip_checkout(db::Connection& main, db::Connection& demo, std::string_view token);

}  // namespace palisor::checkouts
