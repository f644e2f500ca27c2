// Which table a statement belongs to, known from the statement itself: the
// library sends only the catalogue's statements, so a statement is found
// among them (or is the statement a run of its inserts is sent as), and a
// table the catalogue gains needs nothing here.
#pragma once

#include <brindle/pg.hpp>

#include <string_view>

namespace brindle::move {

// The table of the catalogue whose read or insert `sql` is ("Channel"), "User"
// for the library's deletion of the user; empty for any other statement.
std::string_view catalogue_table(std::string_view sql) noexcept;

// The table of the statement that failed with `e`: the pipelined statement it
// names, else `sent`, the statement whose call returned it.
std::string_view failed_table(const pg::Error& e, std::string_view sent = {}) noexcept;

}  // namespace brindle::move
