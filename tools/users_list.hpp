// The usernames of a batch: from the command line and from --users-from.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace brindle::cli {

// One username per line of `path` ("-" reads standard input). Line endings
// ("\n" or "\r\n") are dropped and empty lines skipped; nothing else is
// trimmed, since a username matches byte for byte.
std::expected<std::vector<std::string>, std::string> read_usernames(const std::string& path);

// A usage error naming the first username given twice, if any.
std::expected<void, std::string> check_distinct(const std::vector<std::string>& usernames);

}  // namespace brindle::cli
