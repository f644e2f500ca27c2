#include "pg/cancel_requests.hpp"

#include <libpq-fe.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace brindle::pg::detail {

asio::execution_context::id CancelRequests::id;

// Shared with the threads, which may outlive the service when the drain
// limit passes first.
struct CancelRequests::State {
  std::mutex mutex;
  std::condition_variable done;
  int in_flight = 0;
};

CancelRequests::CancelRequests(asio::execution_context& context)
    : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

CancelRequests::~CancelRequests() { shutdown(); }

void CancelRequests::send(pg_conn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  {
    const std::lock_guard lock(state_->mutex);
    ++state_->in_flight;
  }
  auto request = [state = state_, cancel] {
    // A failure (the server gone, say) leaves nothing to cancel or to report.
    std::array<char, 256> error{};
    (void)PQcancel(cancel, error.data(), static_cast<int>(error.size()));
    PQfreeCancel(cancel);
    const std::lock_guard lock(state->mutex);
    --state->in_flight;
    state->done.notify_all();
  };
  try {
    std::thread(request).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection is closed all the same.
    PQfreeCancel(cancel);
    const std::lock_guard lock(state_->mutex);
    --state_->in_flight;
  }
}

void CancelRequests::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait_for(lock, drain_limit, [&] { return state_->in_flight == 0; });
}

}  // namespace brindle::pg::detail
