/*
 * Keeps one status per configured bouncer and a ready-made JSON answer listing them all. The
 * constructor fills both, so readers find an answer before the first check; an update that
 * replaces a status rebuilds the answer under the same lock, so the two agree. Readers get copies
 * or a shared pointer, which stays valid when a later update swaps the answer.
 */
#include "gantry/board.hpp"

#include "gantry/json.hpp"

namespace gantry {

Board::Board(const std::vector<Bouncer>& bouncers) {
  for (const Bouncer& b : bouncers) {
    BouncerStatus s;
    s.name = b.name;
    s.database.error = "not checked yet";
    if (b.irc) s.irc = CheckResult{.error = "not checked yet"};
    statuses_.push_back(std::move(s));
  }
  rebuild_answer();
}

std::vector<BouncerStatus> Board::all() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::optional<BouncerStatus> Board::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : statuses_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::shared_ptr<const PreparedResponse> Board::bouncers_answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

BouncerStatus Board::update(BouncerStatus status) {
  std::lock_guard lock(mutex_);
  for (auto& s : statuses_) {
    if (s.name != status.name) continue;
    BouncerStatus previous = std::move(s);
    s = std::move(status);
    rebuild_answer();
    return previous;
  }
  // An unknown name changes nothing, and the caller gets its own status back.
  return status;
}

void Board::rebuild_answer() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : statuses_) list.push_back(to_json(s));
  answer_ = prepare(json_response(http::status::ok, nlohmann::json{{"bouncers", std::move(list)}}));
}

}  // namespace gantry
