// HTTP messages as gantry answers them: JSON, problem+json errors, and the
// headers every answer carries.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace gantry {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response json_response(http::status status, const nlohmann::json& body);
// A body made already (the bouncers' document).
Response json_text_response(http::status status, std::string body);
// application/problem+json with type, title, status and detail.
Response problem(http::status status, std::string_view detail);
Response html_response(std::string body);

// Content-Security-Policy, nosniff, no framing, no referrer, no caching of
// API answers; set on every answer just before it is written.
void add_security_headers(Response& response);

}  // namespace gantry
