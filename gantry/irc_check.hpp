// The check of a bouncer's own IRC listener: connect (TLS with the
// certificate verified against the host name for ircs://), send `CAP LS 302`,
// wait for a reply line, send QUIT.
#pragma once

#include "gantry/config.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <optional>
#include <string>

namespace gantry {

// A client context verifying servers against the system's certificate store
// and the certificates of `ca_file`, when given. Throws
// boost::system::system_error when the file cannot be loaded.
asio::ssl::context make_tls_client_context(const std::optional<std::string>& ca_file = std::nullopt);

// Nothing on success, else why it failed. Takes as long as the listener
// takes: the caller bounds it.
asio::awaitable<std::expected<void, std::string>> check_irc(const IrcAddress& address,
                                                            asio::ssl::context& tls);

}  // namespace gantry
