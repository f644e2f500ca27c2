// The digest of the moved tables that hold soju's message ids, with each id
// compared in a spelling the caller gives: the program rewrites those ids
// after the library copied them, so it compares them in a form the rewrite
// keeps. Internal to the module; the program and the tests include it.
#pragma once

#include "migrate/carried_tables.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brindle::migrate {

// read_digest's entries for the tables of carried::message_id_columns, in
// that order, each with its id column hashed not as stored but as the text
// `values[i]` gives for the row's id: a JSON array of {"id": the row's id,
// "v": text}; NULL for a row it does not name. One batch, one round trip.
asio::awaitable<std::expected<std::vector<TableDigest>, pg::Error>> read_digest_with_message_ids(
    pg::Client& client, DigestScope scope,
    std::span<const std::string, carried::message_id_columns.size()> values);

}  // namespace brindle::migrate
