/*
 * Tests whether an IRC listener answers: resolves the host, connects, does a TLS handshake if the
 * address asks for one, and then holds the same short exchange over either kind of stream. Each
 * step that fails ends the check with a text naming the step. The TLS context is made apart from
 * the check and passed in by reference, so it and the address must outlive the coroutine.
 */
#include "gantry/irc_check.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <string_view>

namespace gantry {
namespace {

using tcp = asio::ip::tcp;
constexpr std::size_t longest_line = 8192;  // IRCv3 allows 4096 bytes of tags plus 512 of message

// Gives texts such as "connecting: Connection refused".
std::string failure(std::string_view step, const boost::system::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

// CAP LS 302 and one line back; then QUIT.
template <class Stream>
asio::awaitable<std::expected<void, std::string>> converse(Stream& stream) {
  boost::system::error_code ec;
  const std::string_view hello = "CAP LS 302\r\n";
  co_await asio::async_write(stream, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure("sending CAP LS", ec));
  // The buffer's size bounds the wait for a newline: a peer that sends 8192 bytes without one
  // makes the read fail instead of growing the buffer.
  asio::streambuf reply(longest_line);
  // Any line counts as a reply; its content is not looked at. A close before the newline is a
  // failure.
  co_await asio::async_read_until(stream, reply, '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure("waiting for a reply to CAP LS", ec));
  const std::string_view quit = "QUIT\r\n";
  // The result is ignored: the reply has come, so a listener that closes before QUIT still passes.
  co_await asio::async_write(stream, asio::buffer(quit), asio::redirect_error(asio::use_awaitable, ec));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::ssl::context make_tls_client_context(const std::optional<std::string>& ca_file) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  // Adds to the system's certificates rather than replacing them.
  if (ca_file) tls.load_verify_file(*ca_file);
  // Without this a client context would accept a certificate that does not verify.
  tls.set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

asio::awaitable<std::expected<void, std::string>> check_irc(const IrcAddress& address,
                                                            asio::ssl::context& tls) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure("resolving " + address.host, ec));
  tcp::socket socket(executor);
  // Tries the resolved addresses in turn until one connects, so a host whose IPv6 address is
  // unreachable can still pass over IPv4; `ec` is set only when none does.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure("connecting", ec));
  if (!address.tls) co_return co_await converse(socket);

  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  // SNI, and the certificate must name the host.
  if (SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str()) != 1)
    co_return std::unexpected("TLS: cannot set the server name");
  // Must be set before the handshake. Verifying the peer alone checks the chain, not that the
  // certificate belongs to this host.
  stream.set_verify_callback(asio::ssl::host_name_verification(address.host));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure("TLS handshake", ec));
  // No TLS close_notify exchange: after QUIT the listener closes, and waiting for it gains nothing.
  co_return co_await converse(stream);
}

}  // namespace gantry
