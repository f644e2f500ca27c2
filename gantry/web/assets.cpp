/*
 * Resolves a request path to one of the embedded files. Paths under /static/ must equal an
 * embedded file's path exactly, while the others are split into segments and matched against the
 * page routes, which share one shell. Results point into the embedded array, so callers own
 * nothing.
 */
#include "gantry/web/assets.hpp"

#include <algorithm>
#include <array>

namespace gantry::web {
namespace {

constexpr std::string_view shell_path = "/static/index.html";

// The path's segments, at most `N`; false when it has more, or an empty one.
template <std::size_t N>
bool split(std::string_view path, std::array<std::string_view, N>& out, std::size_t& count) {
  count = 0;
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Testing the count before the write keeps it inside `out`: with N = 4, a fifth segment fails
    // here.
    if (segment.empty() || count == N) return false;
    out[count++] = segment;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // Otherwise "/login/" would leave the loop with one segment and match like "/login".
    if (path.empty()) return false;  // a trailing slash
  }
  return true;
}

bool is_page(std::string_view path) {
  std::array<std::string_view, 4> s;
  std::size_t n = 0;
  if (!split(path, s, n)) return false;
  switch (n) {
    case 0: return true;
    case 1: return s[0] == "login" || s[0] == "migrations";
    // The second segment is not checked, so an unknown ID still gets the shell.
    case 2: return s[0] == "migrations" || s[0] == "bouncers";
    case 4: return s[0] == "bouncers" && s[2] == "users";
    default: return false;
  }
}

}  // namespace

std::span<const Asset> assets() noexcept { return {detail::embedded, detail::embedded_count}; }

const Asset* find_asset(std::string_view path) noexcept {
  const auto all = assets();
  const auto named = [&](std::string_view p) -> const Asset* {
    const auto it = std::find_if(all.begin(), all.end(), [&](const Asset& a) { return a.path == p; });
    return it == all.end() ? nullptr : &*it;
  };
  // The shell answers only under page paths, not its own.
  if (path.starts_with("/static/")) return path == shell_path ? nullptr : named(path);
  return is_page(path) ? named(shell_path) : nullptr;
}

}  // namespace gantry::web
