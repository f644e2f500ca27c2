// Digests in the forms a move compares: rows hashed by the server's typed
// record hash where both servers compute it alike, counts alone where only
// the rows are wanted, and the moved tables that hold soju's message ids
// with each id compared in a spelling the caller gives (the move rewrites
// those ids after the library copied them, so it compares them in a form
// the rewrite keeps). Internal to the module; the move layer and the tests
// include it.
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

// How a digest hashes a row: the md5 of its text form, which any server
// computes alike (read_digest's), or the server's typed record hash, cheaper,
// for two servers shown to compute it alike.
enum class RowHash { text, typed };

struct DigestForm {
  RowHash hash = RowHash::text;
  bool counted = false;              // rows counted, sums left empty
  bool message_ids_counted = false;  // so for the tables of carried::message_id_columns only
};

// read_digest in `form`: one batch, one round trip.
asio::awaitable<std::expected<Digest, pg::Error>> read_digest(pg::Client& client, DigestScope scope,
                                                              DigestForm form);

// read_inventory with its digests in `form`, and the tables named in
// `counted_elsewhere` left out of the rows left behind (find_left_behind's
// overload for a caller that carries them).
asio::awaitable<std::expected<Inventory, MigrateError>> read_inventory(
    pg::Client& source, std::string_view username, std::optional<std::string_view> keep_network,
    DigestForm form, std::span<const std::string_view> counted_elsewhere = {});

// Appends `item`, the list's `index`th, to a comma-separated list as the
// server splits it with string_to_array; false, and nothing appended, when
// `item` holds a comma.
bool add_listed(std::string& list, std::size_t index, std::string_view item);

// The texts a message id column is hashed as, by row id, each with the
// value the column stores in that row: a named row whose column stores
// another value hashes "!", which no text is. A row not named hashes "b" and
// its stored value's UTF-8 bytes in lower-case hex, or NULL. Texts and
// values hold only characters other than ',' (soju's ids are base64url, and
// their canonical texts base64url behind a letter).
struct ReplacedTexts {
  std::vector<std::int32_t> ids;
  std::vector<std::string> texts;
  std::vector<std::string> stored;
};

// read_digest's entries for the tables of carried::message_id_columns, in
// that order, each with its id column hashed not as stored but as
// `values[i]` gives for the row's id. One batch, one round trip; a usage
// error for a text or value holding ','.
asio::awaitable<std::expected<std::vector<TableDigest>, pg::Error>> read_digest_with_message_ids(
    pg::Client& client, DigestScope scope,
    std::span<const ReplacedTexts, carried::message_id_columns.size()> values, RowHash form = RowHash::text);

}  // namespace brindle::migrate
