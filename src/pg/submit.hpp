// Queuing one statement on a libpq connection, binary parameters and binary
// results. Everything a call is given is copied into libpq's output buffer
// before it returns; false when libpq refused (see PQerrorMessage).
#pragma once

#include <brindle/pg.hpp>

#include <libpq-fe.h>

#include <string_view>

namespace brindle::pg::detail {

// Parameters beyond what the protocol can count.
inline constexpr std::size_t max_params = 65535;

// Parse, bind and execute with the unnamed statement.
bool submit(PGconn* conn, std::string_view sql, Params params);
// Parse only, as statement `name` ("" for the unnamed one), with the parameters' types.
bool submit_prepare(PGconn* conn, const char* name, std::string_view sql, Params params);
// Bind and execute statement `name`.
bool submit_prepared(PGconn* conn, const char* name, Params params);

}  // namespace brindle::pg::detail
