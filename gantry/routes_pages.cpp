/*
 * Looks an encoded path up among the dashboard's assets and wraps a hit in a 200 response that
 * owns its copy of the body; a miss becomes nullopt.
 */
#include "gantry/routes_pages.hpp"

#include "gantry/web/assets.hpp"

#include <boost/beast/http/field.hpp>

#include <string>

namespace gantry::routes::pages {

std::optional<Response> find(std::string_view encoded_path) {
  const web::Asset* asset = web::find_asset(encoded_path);
  if (asset == nullptr) return std::nullopt;
  Response r(http::status::ok, 11);
  r.set(http::field::content_type, asset->content_type);
  r.body() = std::string(asset->body);
  r.prepare_payload();
  return r;
}

}  // namespace gantry::routes::pages
