// In-memory records of one "User" row and one "Network" row, as read from the
// source and written to the target. Private to the migration module.
#pragma once

#include <brindle/pg.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brindle::migrate {

struct UserRow {
  std::string username;
  std::optional<std::string> password;
  bool admin = false;
  std::optional<std::string> nick;
  std::optional<std::string> realname;
  bool enabled = false;
  std::int32_t max_networks = 0;

  friend bool operator==(const UserRow&, const UserRow&) = default;
};

struct NetworkRow {
  std::int32_t id = 0;  // the network's id in the source; never written to the target
  std::optional<std::string> name;
  std::string addr;
  std::optional<std::string> nick;
  std::optional<std::string> username;
  std::optional<std::string> realname;
  std::optional<std::string> certfp;
  std::optional<std::string> pass;
  std::optional<std::string> connect_commands;
  std::optional<std::string> sasl_mechanism;  // the label of soju's enumerated value
  std::optional<std::string> sasl_plain_username;
  std::optional<std::string> sasl_plain_password;
  std::optional<pg::Bytes> sasl_external_cert;
  std::optional<pg::Bytes> sasl_external_key;
  bool auto_away = false;
  bool enabled = false;

  friend bool operator==(const NetworkRow&, const NetworkRow&) = default;
};

}  // namespace brindle::migrate
