// The dashboard as gantry serves it: which paths answer with the page shell
// or a file, with what type and headers, without a login; the rest unknown.
#include "gantry_fixture.hpp"

#include "gantry/web/assets.hpp"

#include <gtest/gtest.h>

namespace brindle::test {
namespace {

// GoogleTest builds a new fixture object for each test, so each test has a gantry of its own. The
// member is initialised before SetUp() runs, so whatever config() needs must be ready once the
// base class is constructed.
class GantryPages : public GantryTest {
 protected:
  Gantry gantry{config()};
};

TEST_F(GantryPages, PagePathsServeTheShellAndStaticPathsTheirFileWithoutALogin) {
  struct Case {
    const char* target;
    unsigned status;
    const char* type;  // the content type's start
  };
  // An encoded slash in a username stays inside one path segment, so al%2Fice still matches the
  // user page. The shell has no address under /static, and /bouncers without a name is no page.
  const Case cases[] = {
      {"/", 200, "text/html"},
      {"/login?next=%2Fmigrations", 200, "text/html"},
      {"/migrations", 200, "text/html"},
      {"/migrations/7", 200, "text/html"},
      {"/bouncers/eu1", 200, "text/html"},
      {"/bouncers/eu1/users/al%2Fice", 200, "text/html"},
      {"/static/app.js", 200, "text/javascript"},
      {"/static/style.css", 200, "text/css"},
      {"/static/favicon.svg", 200, "image/svg+xml"},
      {"/static/index.html", 404, "application/problem+json"},
      {"/static/missing.js", 404, "application/problem+json"},
      {"/bouncers", 404, "application/problem+json"},
      {"/bouncers/eu1/users", 404, "application/problem+json"},
      {"/bouncers/eu1/networks/x", 404, "application/problem+json"},
      {"/nowhere", 404, "application/problem+json"},
  };
  const std::string shell(gantry::web::find_asset("/")->body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = gantry.get(c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.header("content-type").starts_with(c.type)) << a.header("content-type");
    // Checked outside the 200 branch, because the 404 answers must carry these headers too.
    EXPECT_NE(a.header("content-security-policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    // The string_view makes this compare the text; two const char* would compare addresses.
    if (c.status == 200 && std::string_view(c.type) == "text/html") {
      EXPECT_EQ(a.body, shell);
    }
  }
  // The loop checks only status and headers for static files, so one body is compared here.
  EXPECT_EQ(gantry.get("/static/app.js").body, gantry::web::find_asset("/static/app.js")->body);
}

TEST_F(GantryPages, PagesTakeOnlyGet) {
  for (const char* target : {"/login", "/bouncers/eu1", "/static/app.js"}) {
    SCOPED_TRACE(target);
    const Answer a = gantry.post(target, "{}");
    EXPECT_EQ(a.status, 405u) << a.body;
    EXPECT_EQ(a.header("allow"), "GET");
  }
  // An unknown path is 404 even for POST: 405 is kept for paths that exist.
  EXPECT_EQ(gantry.post("/nowhere", "{}").status, 404u);
}

}  // namespace
}  // namespace brindle::test
