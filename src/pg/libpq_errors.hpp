// Errors made from what libpq reports.
#pragma once

#include <brindle/pg.hpp>

#include <libpq-fe.h>

#include <string>
#include <string_view>

namespace brindle::pg::detail {

// libpq's text without its trailing line breaks.
std::string trimmed(const char* text);

// The connection's last error, or `fallback` when libpq said nothing.
Error connection_error(PGconn* conn, std::string_view fallback);

// A failed statement's result as an error, every field the server sent
// included; a connection error when the connection has gone bad.
Error result_error(const PGresult* r, PGconn* conn);

Error cancelled_error();

}  // namespace brindle::pg::detail
