#include "users_list.hpp"

#include "output.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

namespace brindle::cli {

std::expected<std::vector<std::string>, std::string> read_usernames(const std::string& path) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) return std::unexpected("cannot read " + quote_name(path) + ": " + std::strerror(errno));
    in = &file;
  }
  std::vector<std::string> out;
  for (std::string line; std::getline(*in, line);) {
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
