/*
 * Builds gantry's HTTP/1.1 answers: JSON, problem documents and HTML each become a string body
 * with its type and length set. The security headers come later, from prepare(), which also fixes
 * the header text of an answer sent many times, or from the server just before it writes.
 */
#include "gantry/http.hpp"

#include "gantry/json.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>

namespace gantry {

Response json_text_response(http::status status, std::string body) {
  Response r(status, 11);
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  r.prepare_payload();
  return r;
}

Response json_response(http::status status, const nlohmann::json& body) {
  return json_text_response(status, dump(body));
}

Response problem(http::status status, std::string_view detail) {
  // The title is the status's standard reason: 413 gives "Payload Too Large" beside a "status" of
  // 413.
  const std::string title(http::obsolete_reason(status));
  Response r(status, 11);
  r.set(http::field::content_type, "application/problem+json");
  r.body() = dump({{"type", "about:blank"},
                   {"title", title},
                   {"status", static_cast<unsigned>(status)},
                   {"detail", std::string(detail)}});
  r.prepare_payload();
  return r;
}

Response html_response(std::string body) {
  Response r(http::status::ok, 11);
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

std::string head_text(const http::response_header<>& head) {
  std::ostringstream text;
  text << head;
  return std::move(text).str();
}

std::shared_ptr<const PreparedResponse> prepare(Response response) {
  add_security_headers(response);
  std::string head = head_text(response.base());
  // The text ends in "\r\n\r\n"; cutting two characters leaves the last field its own line end,
  // and the server sends the blank line itself.
  head.resize(head.size() - 2);  // without the blank line
  return std::make_shared<const PreparedResponse>(PreparedResponse{std::move(response), std::move(head)});
}

void add_security_headers(http::fields& r) {
  r.set("Content-Security-Policy",
        "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  r.set("X-Content-Type-Options", "nosniff");
  r.set(http::field::x_frame_options, "DENY");
  r.set("Referrer-Policy", "no-referrer");
  // A Cache-Control set earlier stays; the other fields are overwritten, so a second call changes
  // nothing.
  if (r.find(http::field::cache_control) == r.end()) r.set(http::field::cache_control, "no-store");
  r.set(http::field::server, "gantry");
}

}  // namespace gantry
