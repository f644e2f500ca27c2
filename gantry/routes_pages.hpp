// The dashboard's pages and files (gantry/web), as answers to GET.
#pragma once

#include "gantry/http.hpp"

#include <optional>
#include <string_view>

namespace gantry::routes::pages {

// The answer to `GET encoded_path` when the dashboard has something there
// (the page shell for a page path, a file under /static/); nullopt otherwise.
std::optional<Response> find(std::string_view encoded_path);

}  // namespace gantry::routes::pages
