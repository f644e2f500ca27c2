// soju's internal message ids, as stored in "DeliveryReceipt".internal_msgid
// and "Channel".detached_internal_msgid.
//
// An id is the URL-safe base64 (without padding) of a BARE encoding: a header
// {version: uint, network: int, target: string, type: uint} followed by a body
// chosen by the type: memory (opaque here), fs {year, month, day, offset: int}
// or db {id: uint}, the id of a "Message" row. BARE's uint is an unsigned
// LEB128 varint, its int a zigzag varint, a string a uint length then UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::migrate::message_id {

enum class Type : std::uint64_t { memory = 1, fs = 2, db = 3 };

struct Fs {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t offset = 0;
  friend bool operator==(const Fs&, const Fs&) = default;
};

struct MessageId {
  std::int64_t network = 0;  // the "Network".id the message belongs to
  std::string target;        // the channel or nick the message was stored under
  Type type = Type::db;
  std::string memory_body;  // the memory body's bytes, kept as they are
  Fs fs;                    // the fs body
  std::uint64_t db = 0;     // the db body: a "Message".id
  friend bool operator==(const MessageId&, const MessageId&) = default;
};

// The id `text` holds, or nothing when it is not one: anything but the
// version-0 header with a known type and a body that ends exactly where the
// text does, in the one canonical spelling encode() gives. So a value that
// decodes re-encodes to the same text, byte for byte.
std::optional<MessageId> decode(std::string_view text);

std::string encode(const MessageId& id);

// `text` with the header's network replaced and, for a db id, the message
// replaced by `message` when given; `text` unchanged when it is not an id.
std::string rewrite(std::string_view text, std::int64_t network, std::optional<std::uint64_t> message);

}  // namespace brindle::migrate::message_id
