// Every JSON document gantry answers with; instants in RFC 3339, UTC.
#pragma once

#include "gantry/board.hpp"
#include "gantry/soju_db.hpp"

#include <brindle/pg.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace gantry {

// Compact text; bytes that are not UTF-8 (in a server's message) become U+FFFD instead of failing.
std::string dump(const nlohmann::json& j);

std::string rfc3339(std::chrono::system_clock::time_point t);
std::string rfc3339(brindle::pg::Timestamp t);

nlohmann::json to_json(const CheckResult& c);
nlohmann::json to_json(const SojuCounts& c);
nlohmann::json to_json(const BouncerStatus& s);
nlohmann::json to_json(const UserSummary& u);
nlohmann::json to_json(const NetworkSummary& n);
nlohmann::json to_json(const UserDetail& u);

}  // namespace gantry
