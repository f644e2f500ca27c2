/*
 * Reads usernames from a file or standard input, and separately rejects a list that repeats one.
 * Neither function calls the other, so duplicates pass through reading unreported. Both return
 * failures as message text.
 */
#include "users_list.hpp"

#include "report/output.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string_view>

namespace brindle::cli {
namespace {

constexpr std::string_view utf8_bom = "\xef\xbb\xbf";

}  // namespace

std::expected<std::vector<std::string>, std::string> read_usernames(const std::string& path,
                                                                    std::vector<int>* lines) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) return std::unexpected("cannot read " + quote_name(path) + ": " + std::strerror(errno));
    in = &file;
  }
  std::vector<std::string> out;
  int number = 0;
  for (std::string line; std::getline(*in, line);) {
    // Editors on some systems start a UTF-8 file with an invisible byte order mark.
    if (++number == 1 && line.starts_with(utf8_bom)) line.erase(0, utf8_bom.size());
    // Must precede the empty check, so that a line holding only "\r" is skipped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    out.push_back(std::move(line));
    // Skipped lines count as well: for "# team", "", "bob", the number stored is 3.
    if (lines != nullptr) lines->push_back(number);
  }
  // End of input also stops the loop; only bad() marks a read error.
  if (in->bad()) return std::unexpected("cannot read " + quote_name(path));
  return out;
}

std::expected<void, std::string> check_distinct(const std::vector<std::string>& usernames,
                                                const std::vector<std::string>& origins) {
  std::map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < usernames.size(); ++i) {
    // When the name is already present, emplace keeps the old entry, so `first->second` is the
    // earlier index. Keys view into `usernames`, without copies.
    const auto [first, added] = seen.emplace(usernames[i], i);
    if (added) continue;
    std::string error = "user " + quote_name(usernames[i]) + " is given more than once";
    if (origins.size() == usernames.size()) error += " (" + origins[first->second] + ", " + origins[i] + ")";
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace brindle::cli
