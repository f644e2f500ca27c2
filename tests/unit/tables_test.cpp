// The catalogue of moved tables: each read and insert statement names exactly
// the columns listed, in their order, and binds one parameter per value.
#include "migrate/tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

namespace brindle::migrate::tables {
namespace {

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t comma = list.find(", ", at);
    out.emplace_back(list.substr(at, comma == std::string_view::npos ? list.npos : comma - at));
    if (comma == std::string_view::npos) return out;
    at = comma + 2;
  }
}

std::string_view between(std::string_view sql, std::string_view open, std::string_view close) {
  const std::size_t from = sql.find(open);
  if (from == sql.npos) return {};
  const std::size_t to = sql.find(close, from + open.size());
  if (to == sql.npos) return {};
  return sql.substr(from + open.size(), to - from - open.size());
}

// "wps.created_at" -> "created_at", "n.sasl_mechanism::text" -> "sasl_mechanism", "\"user\"" -> "user".
std::string bare(std::string name) {
  if (const auto dot = name.find('.'); dot != name.npos) name.erase(0, dot + 1);
  if (const auto cast = name.find("::"); cast != name.npos) name.erase(cast);
  if (name.size() > 1 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

TEST(Catalogue, ReadsSelectTheSourceColumnsInOrder) {
  for (const Table* t : all) {
    std::vector<std::string> expected;
    if (t->reads_own_id) expected.push_back("id");
    for (const Column& c : t->columns)
      if (c.from == From::source) expected.push_back(std::string(c.name));
    std::vector<std::string> selected;
    for (auto& name : split(between(t->read_sql, "SELECT ", " FROM "))) selected.push_back(bare(name));
    EXPECT_EQ(selected, expected) << t->label;
    EXPECT_NE(t->read_sql.find(" FROM \"" + std::string(t->name) + "\""), std::string_view::npos) << t->label;
  }
}

TEST(Catalogue, CastColumnsAreCastWhereReadAndWritten) {
  for (const Table* t : all)
    for (std::size_t i = 0; i < t->columns.size(); ++i) {
      const Column& c = t->columns[i];
      if (c.type != Type::sasl_mechanism) continue;
      const auto selected = split(between(t->read_sql, "SELECT ", " FROM "));
      EXPECT_TRUE(selected.at(read_position(*t, i)).ends_with("::text")) << t->label << "." << c.name;
      const auto values = split(between(t->insert_sql, "VALUES (", ")"));
      EXPECT_TRUE(values.at(i).ends_with("::sasl_mechanism")) << t->label << "." << c.name;
    }
}

TEST(Catalogue, InsertsNameEveryColumnAndBindOneParameterEach) {
  for (const Table* t : all) {
    std::vector<std::string> expected_columns, expected_values;
    int parameter = 0;
    for (const Column& c : t->columns) {
      expected_columns.push_back(std::string(c.name));
      if (c.from == From::null)
        expected_values.push_back("NULL");
      else
        expected_values.push_back("$" + std::to_string(++parameter) +
                                  (c.type == Type::sasl_mechanism ? "::sasl_mechanism" : ""));
    }
    EXPECT_TRUE(t->insert_sql.starts_with("INSERT INTO \"" + std::string(t->name) + "\" (")) << t->label;
    std::vector<std::string> named;
    for (auto& name : split(between(t->insert_sql, "\" (", ") VALUES ("))) named.push_back(bare(name));
    EXPECT_EQ(named, expected_columns) << t->label;
    EXPECT_EQ(split(between(t->insert_sql, "VALUES (", ")")), expected_values) << t->label;
    EXPECT_EQ(insert_parameters(*t), static_cast<std::size_t>(parameter)) << t->label;
    // The column named "user" is always quoted.
    EXPECT_EQ(t->insert_sql.find(" user,"), std::string_view::npos) << t->label;
    EXPECT_EQ(t->insert_sql.find("(user,"), std::string_view::npos) << t->label;
  }
}

TEST(Catalogue, LabelsAreUniqueAndEveryTableIsCopied) {
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i]->label, all[j]->label);
  std::vector<const Table*> copied = {&user, &network};
  copied.insert(copied.end(), under_network.begin(), under_network.end());
  copied.insert(copied.end(), under_user.begin(), under_user.end());
  for (const Table* t : all) EXPECT_EQ(std::count(copied.begin(), copied.end(), t), 1) << t->label;
  EXPECT_EQ(copied.size(), all.size());
}

// Every column holding a credential, or commands that carry one, is secret,
// and nothing else is.
TEST(Catalogue, CredentialsAreSecret) {
  const std::vector<std::string> credentials = {
      "User.password",
      "Network.pass",
      "Network.connect_commands",
      "Network.sasl_plain_password",
      "Network.sasl_external_cert",
      "Network.sasl_external_key",
      "WebPushSubscription.key_vapid",
      "WebPushSubscription.key_auth",
      "WebPushSubscription.key_p256dh",
      "WebPushSubscription (no network).key_vapid",
      "WebPushSubscription (no network).key_auth",
      "WebPushSubscription (no network).key_p256dh",
  };
  std::vector<std::string> secret;
  for (const Table* t : all)
    for (const Column& c : t->columns)
      if (c.secret) secret.push_back(std::string(t->label) + "." + std::string(c.name));
  EXPECT_EQ(secret, credentials);
}

}  // namespace
}  // namespace brindle::migrate::tables
