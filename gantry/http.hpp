// HTTP messages as gantry answers them: JSON, problem+json errors, and the
// headers every answer carries.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace gantry {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Writes one piece of a streamed body; false once the client has gone.
using BodyWriter = std::function<asio::awaitable<bool>(std::string_view)>;
// An answer made once and sent many times (the bouncers' document): the
// response, and its status line and fields as written, security headers
// included, up to the blank line that ends them.
struct PreparedResponse {
  Response response;
  std::string head;
};
std::shared_ptr<const PreparedResponse> prepare(Response response);
// The status line and fields as Beast writes them, the blank line included.
std::string head_text(const http::response_header<>& head);

// What a route answers: a response, a prepared one, or a header and a body
// streamed piece by piece (Server-Sent Events), after which the connection
// closes.
struct Answer {
  Answer(Response r) : response(std::move(r)) {}     // NOLINT: every response is an answer
  Answer(std::shared_ptr<const PreparedResponse> p)  // NOLINT: as is a prepared one
      : prepared(std::move(p)) {}
  Response response;  // unused when `prepared` is set
  std::shared_ptr<const PreparedResponse> prepared;
  std::function<asio::awaitable<void>(BodyWriter&)> stream;

  unsigned status() const { return prepared ? prepared->response.result_int() : response.result_int(); }
};

Response json_response(http::status status, const nlohmann::json& body);
// A body made already (the bouncers' document).
Response json_text_response(http::status status, std::string body);
// application/problem+json with type, title, status and detail.
Response problem(http::status status, std::string_view detail);
Response html_response(std::string body);

// Content-Security-Policy, nosniff, no framing, no referrer, no caching of
// API answers; set on every answer just before it is written.
void add_security_headers(http::fields& headers);

}  // namespace gantry
