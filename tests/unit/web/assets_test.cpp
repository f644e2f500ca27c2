#include "gantry/web/assets.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using gantry::web::find_asset;

struct Lookup {
  const char* path;
  const char* serves;  // the asset's path, or nullptr for a 404
};

TEST(WebAssets, PathsServeTheShellTheirFileOrNothing) {
  const Lookup cases[] = {
      {"/", "/static/index.html"},
      {"/login", "/static/index.html"},
      {"/migrations", "/static/index.html"},
      {"/migrations/17", "/static/index.html"},
      {"/bouncers/eu1", "/static/index.html"},
      {"/bouncers/eu%201/users/al%2Fice", "/static/index.html"},
      {"/static/app.js", "/static/app.js"},
      {"/static/style.css", "/static/style.css"},
      {"/static/favicon.svg", "/static/favicon.svg"},
      // One URL per page: the shell is not served as a file.
      {"/static/index.html", nullptr},
      {"/static/", nullptr},
      {"/static/../app.js", nullptr},
      {"/static/app.js/", nullptr},
      {"/static/APP.JS", nullptr},
      {"/bouncers", nullptr},
      {"/bouncers/", nullptr},
      {"/bouncers//users/x", nullptr},
      {"/bouncers/eu1/", nullptr},
      {"/bouncers/eu1/users", nullptr},
      {"/bouncers/eu1/networks/x", nullptr},
      {"/bouncers/eu1/users/alice/plan", nullptr},
      {"/login/x", nullptr},
      {"/migrations/1/events", nullptr},
      {"/index.html", nullptr},
      {"//", nullptr},
      {"", nullptr},
      {"login", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* a = find_asset(c.path);
    if (c.serves == nullptr) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->path, c.serves);
      EXPECT_FALSE(a->body.empty());
    }
  }
}

TEST(WebAssets, ContentTypesFollowTheExtension) {
  EXPECT_EQ(find_asset("/")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_asset("/static/app.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_asset("/static/style.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(find_asset("/static/favicon.svg")->content_type, "image/svg+xml");
  // The bytes are the file's, whole: the shell starts and ends as written.
  const std::string_view shell = find_asset("/")->body;
  EXPECT_TRUE(shell.starts_with("<!doctype html>"));
  EXPECT_TRUE(shell.ends_with("</html>\n"));
}

// gantry's Content-Security-Policy allows scripts and styles from its own
// origin only: the shell may carry no inline script, style or handler, and
// everything it loads must be embedded.
TEST(WebAssets, TheShellLoadsOnlyEmbeddedFilesAndHasNothingInline) {
  const std::string shell(find_asset("/")->body);
  EXPECT_EQ(shell.find("<style"), std::string::npos);
  EXPECT_FALSE(std::regex_search(shell, std::regex(R"(\sstyle\s*=)", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(shell, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(shell, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase)));
  const std::regex ref(R"re((?:src|href)="([^"]*)")re");
  int refs = 0;
  for (std::sregex_iterator it(shell.begin(), shell.end(), ref), end; it != end; ++it) {
    const std::string target = (*it)[1];
    SCOPED_TRACE(target);
    ASSERT_TRUE(target.starts_with("/")) << "a relative or external reference";
    EXPECT_NE(find_asset(target), nullptr);
    ++refs;
  }
  EXPECT_GE(refs, 3);  // the script, the style sheet, the icon
}

}  // namespace
