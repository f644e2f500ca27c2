// The usernames of a batch: from the command line and from --users-from.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace brindle::cli {

// One username per line of `path` ("-" reads standard input). Line endings
// ("\n" or "\r\n") are dropped, empty lines and lines starting with '#'
// (comments) skipped; nothing else is trimmed, since a username matches byte
// for byte. `lines`, when given, gets each name's line number.
std::expected<std::vector<std::string>, std::string> read_usernames(const std::string& path,
                                                                    std::vector<int>* lines = nullptr);

// A usage error naming the first username given twice, if any, and where
// both were given when `origins` (one per username: "the command line",
// "\"users.txt\" line 3") says so.
std::expected<void, std::string> check_distinct(const std::vector<std::string>& usernames,
                                                const std::vector<std::string>& origins = {});

}  // namespace brindle::cli
