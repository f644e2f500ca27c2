#include "users_list.hpp"

#include "output.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string_view>

namespace brindle::cli {
namespace {

constexpr std::string_view utf8_bom = "\xef\xbb\xbf";

}  // namespace

std::expected<std::vector<std::string>, std::string> read_usernames(const std::string& path) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) return std::unexpected("cannot read " + quote_name(path) + ": " + std::strerror(errno));
    in = &file;
  }
  std::vector<std::string> out;
  bool first = true;
  for (std::string line; std::getline(*in, line); first = false) {
    // Editors on some systems start a UTF-8 file with an invisible byte order mark.
    if (first && line.starts_with(utf8_bom)) line.erase(0, utf8_bom.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  if (in->bad()) return std::unexpected("cannot read " + quote_name(path));
  return out;
}

std::expected<void, std::string> check_distinct(const std::vector<std::string>& usernames) {
  std::set<std::string_view> seen;
  for (const auto& u : usernames)
    if (!seen.insert(u).second) return std::unexpected("user " + quote_name(u) + " is given more than once");
  return {};
}

}  // namespace brindle::cli
