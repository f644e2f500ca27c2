// The dashboard's files, compiled into gantry: one page shell for every page
// path, and the script, style sheet and icon it loads from /static/.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace gantry::web {

struct Asset {
  std::string_view path;          // where it is served, e.g. "/static/app.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::string_view body;
};

// What `GET path` serves (`path` as requested: before percent-decoding,
// without the query): a file under /static/, or the page shell (index.html)
// for a page of the dashboard: "/", "/login", "/migrations",
// "/migrations/ID", "/bouncers/NAME", "/bouncers/NAME/users/USERNAME".
// nullptr for anything else (a 404).
const Asset* find_asset(std::string_view path) noexcept;

// Every embedded file, in name order.
std::span<const Asset> assets() noexcept;

namespace detail {
extern const Asset embedded[];
extern const std::size_t embedded_count;
}  // namespace detail

}  // namespace gantry::web
