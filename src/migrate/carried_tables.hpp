// The tables and columns of a soju database that a complete move carries
// around the library's migration: the user's own timestamps, device
// certificates, and message history. The library's six tables are in
// tables.hpp; these are carried by the program in streams of their own.
//
// Each entry names the columns written into the target, in order; ids come
// from the target's own sequences, and a generated column (the message's
// text_search) is left to the target to compute.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace brindle::migrate::carried {

enum class Type { text, boolean, int4, bytea, timestamptz };

struct Column {
  std::string_view name;
  Type type;
};

enum class Parent {
  user,            // "user" references the "User" row
  network,         // "network" references a "Network" row
  message_target,  // "target" references a "MessageTarget" row
};

struct Table {
  std::string_view name;  // unquoted, as in the database
  Parent parent;
  std::string_view key;             // the column referencing the parent
  std::span<const Column> columns;  // written columns after the key, in order
};

namespace detail {
inline constexpr std::array device_certificate_columns = {
    Column{"label", Type::text}, Column{"fingerprint", Type::bytea}, Column{"last_used", Type::timestamptz},
    Column{"last_ip", Type::text}};
inline constexpr std::array message_target_columns = {
    Column{"target", Type::text}, Column{"pinned", Type::boolean}, Column{"muted", Type::boolean},
    Column{"blocked", Type::boolean}};
inline constexpr std::array message_columns = {Column{"raw", Type::text}, Column{"time", Type::timestamptz},
                                               Column{"sender", Type::text}, Column{"text", Type::text}};
}  // namespace detail

inline constexpr Table device_certificate{"DeviceCertificate", Parent::user, "user",
                                          detail::device_certificate_columns};
inline constexpr Table message_target{"MessageTarget", Parent::network, "network",
                                      detail::message_target_columns};
inline constexpr Table message{"Message", Parent::message_target, "target", detail::message_columns};

// In the order they are carried: a message needs its target.
inline constexpr std::array<const Table*, 3> tables = {&device_certificate, &message_target, &message};

// The message history: what --skip-history leaves behind.
constexpr bool is_history(const Table& t) noexcept { return &t == &message_target || &t == &message; }

// "User" columns beyond the library's, carried onto the user it inserted.
inline constexpr std::array<Column, 2> user_columns = {Column{"created_at", Type::timestamptz},
                                                       Column{"downstream_interacted_at", Type::timestamptz}};

// Where soju keeps its own message ids, which name a network and a message.
struct MessageIdColumn {
  std::string_view table;   // under a network, by its "network" column
  std::string_view column;  // text, NULL allowed
};
inline constexpr std::array<MessageIdColumn, 2> message_id_columns = {
    MessageIdColumn{"DeliveryReceipt", "internal_msgid"},
    MessageIdColumn{"Channel", "detached_internal_msgid"}};

}  // namespace brindle::migrate::carried
