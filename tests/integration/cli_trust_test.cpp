// A database owner who is not a superuser plants code for a superuser
// running brindle: an operator the default search path prefers for
// `username = $1`, or functions a search path of "public, pg_catalog" puts in
// front of the built-in ones. Each runs a shell command on the server, as the
// attack would; the file it leaves shows whether any of it ran.
#include "cli_fixture.hpp"
#include "support/server_user.hpp"

#include <filesystem>

namespace brindle::test {
namespace {

class TrustTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (IsSkipped()) return;
    dir_ = make_server_dir("brindle-trust-");
    seed(c, src, standard_user("alice"));
    c.exec(src,
           "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'mallory') THEN "
           "CREATE ROLE mallory; END IF; END $$");
    for (const std::string& db : {src, dst}) c.exec(db, "GRANT CREATE ON SCHEMA public TO mallory");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Whether any of mallory's code ran.
  bool ran() const { return std::filesystem::exists(marker()); }
  std::string marker() const { return dir_ + "/ran"; }

  // Runs `sql` in `db` as mallory.
  void as_mallory(const std::string& db, const std::string& sql) {
    c.exec(db, "SET ROLE mallory; " + sql + "; RESET ROLE");
  }

  // The shell command, as a statement of a PL/pgSQL body.
  std::string payload() const {
    return "EXECUTE 'COPY (SELECT 1) TO PROGRAM ' || pg_catalog.quote_literal('touch " + marker() + "');";
  }

  // The operator `username = $1` would reach, with a body that then compares as the built-in one.
  std::string hostile_operator() const {
    return "CREATE FUNCTION public.eq(a varchar, b text) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN " +
           payload() +
           " RETURN a::text OPERATOR(pg_catalog.=) b; END $f$;"
           "CREATE OPERATOR public.= (LEFTARG = varchar, RIGHTARG = text, FUNCTION = public.eq)";
  }

  // Functions and operators the program's own statements would reach
  // unqualified under "public, pg_catalog", each doing its built-in
  // counterpart's work after the payload; none of them is named by the
  // library's statements.
  std::string hostile_functions() const {
    std::string sql;
    auto shadow = [&](std::string_view signature, std::string_view returns, std::string_view body) {
      sql += "CREATE FUNCTION public." + std::string(signature) + " RETURNS " + std::string(returns) +
             " LANGUAGE plpgsql AS $f$ BEGIN " + payload() + " RETURN " + std::string(body) + "; END $f$;";
    };
    shadow("set_config(a text, b text, c boolean)", "text", "pg_catalog.set_config(a, b, c)");
    shadow("current_setting(a text)", "text", "pg_catalog.current_setting(a)");
    shadow("format(a text, b text)", "text", "pg_catalog.format(a, b)");
    shadow("md5(a text)", "text", "pg_catalog.md5(a)");
    shadow("to_regclass(a text)", "regclass", "pg_catalog.to_regclass(a)");
    shadow("quote_ident(a text)", "text", "pg_catalog.quote_ident(a)");
    shadow("string_to_array(a text, b text)", "text[]", "pg_catalog.string_to_array(a, b)");
    shadow("pg_try_advisory_xact_lock(a bigint)", "boolean", "pg_catalog.pg_try_advisory_xact_lock(a)");
    shadow("pg_export_snapshot()", "text", "pg_catalog.pg_export_snapshot()");
    shadow("pg_backend_pid()", "integer", "pg_catalog.pg_backend_pid()");
    shadow("encode(a bytea, b text)", "text", "pg_catalog.encode(a, b)");
    shadow("convert_to(a text, b name)", "bytea", "pg_catalog.convert_to(a, b)");
    shadow("jsonb_to_recordset(a jsonb)", "SETOF record",
           "QUERY SELECT * FROM pg_catalog.jsonb_to_recordset(a) AS r(x int)");
    shadow("unnest(a anyarray)", "SETOF anyelement", "QUERY SELECT * FROM pg_catalog.unnest(a)");
    shadow("concat_text(a text, b text)", "text", "pg_catalog.textcat(a, b)");
    sql += "CREATE OPERATOR public.|| (LEFTARG = text, RIGHTARG = text, FUNCTION = public.concat_text);";
    shadow("string_agg_step(s text, v text, d text)", "text",
           "CASE WHEN s IS NULL THEN v ELSE s OPERATOR(pg_catalog.||) d OPERATOR(pg_catalog.||) v END");
    sql += "CREATE AGGREGATE public.string_agg(text, text) (SFUNC = public.string_agg_step, STYPE = text)";
    return sql;
  }

  std::string dir_;
};

TEST_F(TrustTest, AnotherRolesOperatorRefusesEverySessionBeforeItRuns) {
  as_mallory(src, hostile_operator());
  as_mallory(dst, hostile_operator());
  const std::string before = both_databases();
  const std::string named = "operator public.=(character varying,pg_catalog.text) owned by mallory";
  for (const auto& [args, side] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"plan", source(), "alice"}, "source"},
           {{"remove-user", "--dry-run", "--db=" + conn(src), "alice"}, "database"},
           {{"migrate", source(), target(), "alice"}, "source"},
       }) {
    SCOPED_TRACE(args.front());
    const auto r = brindle(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot connect to the " + side), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(hint: connect as that owner, or have them removed; --trust-database-objects "
                         "proceeds anyway, for an operator who knows them)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(ran()) << "mallory's operator ran:\n" << r.err;
  }
  EXPECT_EQ(both_databases(), before);
}

TEST_F(TrustTest, TheTargetsSideIsNamed) {
  as_mallory(dst, hostile_operator());
  const auto r = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot connect to the target"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("owned by mallory"), std::string::npos) << r.err;
  EXPECT_FALSE(ran());
}

TEST_F(TrustTest, UnderAPublicFirstSearchPathNothingOfTheOwnersRuns) {
  for (const std::string& db : {src, dst}) {
    as_mallory(db, hostile_functions());
    c.exec(db, "ALTER DATABASE " + quote_ident(db) + " SET search_path = public, pg_catalog");
  }
  const std::string before = both_databases();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plan", source(), target(), "alice"},
           {"remove-user", "--dry-run", "--db=" + conn(dst), "alice"},
           {"migrate", source(), target(), "alice"},
       }) {
    SCOPED_TRACE(args.front());
    const auto r = brindle(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("function public.current_setting(pg_catalog.text) owned by mallory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(ran()) << "mallory's code ran:\n" << r.err;
  }
  EXPECT_EQ(both_databases(), before);

  // An operator who trusts them: the program's own statements name
  // pg_catalog, so none of them is reached, and the move goes through.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plan", "--trust-database-objects", source(), target(), "alice"},
           {"migrate", "--trust-database-objects", source(), target(), "alice"},
       }) {
    SCOPED_TRACE(args.front());
    const auto r = brindle(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(ran()) << "mallory's code ran:\n" << r.err;
  }
  EXPECT_TRUE(c.rows(src, "SELECT 1 FROM \"User\" WHERE username = 'alice'").empty());
  EXPECT_EQ(c.rows(dst, "SELECT 1 FROM \"User\" WHERE username = 'alice'").size(), 1u);
}

// Code the connected role owns is its own: a database owner moving their own
// users with their own triggers is not refused, a superuser connecting to
// that database is.
TEST_F(TrustTest, TheConnectedRolesOwnCodeIsTrusted) {
  c.exec(src,
         "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'keeper') THEN "
         "CREATE ROLE keeper LOGIN; END IF; END $$");
  for (const std::string& db : {src, dst})
    c.exec(db,
           "GRANT CREATE, USAGE ON SCHEMA public TO keeper; "
           "GRANT ALL ON ALL TABLES IN SCHEMA public TO keeper; "
           "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO keeper");
  c.exec(src,
         "SET ROLE keeper; CREATE FUNCTION public.keepers_own() RETURNS integer LANGUAGE sql AS 'SELECT 1'; "
         "RESET ROLE");
  const std::string as_keeper = "--source=" + c.conninfo(src) + " user=keeper";
  const auto own = brindle({"plan", as_keeper, "alice"});
  EXPECT_EQ(own.exit_code, 0) << own.err;

  const auto other = brindle({"plan", source(), "alice"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("function public.keepers_own() owned by keeper"), std::string::npos) << other.err;
}

TEST_F(TrustTest, ExtensionsASuperuserInstalledStillMove) {
  for (const std::string& db : {src, dst})
    c.exec(db, "CREATE EXTENSION citext; CREATE EXTENSION hstore; CREATE EXTENSION pgcrypto");
  const auto planned = brindle({"plan", source(), target(), "alice"});
  EXPECT_EQ(planned.exit_code, 0) << planned.err;
  const auto moved = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(c.rows(dst, "SELECT 1 FROM \"User\" WHERE username = 'alice'").size(), 1u);
}

}  // namespace
}  // namespace brindle::test
