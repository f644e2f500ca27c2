// soju's message ids: decoding, canonical re-encoding, rewriting, and values
// that are not ids. The expected texts were built byte by byte from the BARE
// rules and base64'd independently.
#include "migrate/message_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace brindle::migrate::message_id {
namespace {

// Tests the message id codec with tables of cases: known texts against known values, extreme
// values through a round trip, texts that are not ids, and ids rewritten for another network. An
// id is a header of version, network, target and type, followed by a body that depends on the
// type, all written as unpadded URL-safe base64. decode() accepts only the canonical form, so
// encode() must give back exactly the text that was decoded. A SCOPED_TRACE in each loop tells
// which case failed.
struct KnownId {
  const char* name;
  const char* text;
  MessageId id;
};

TEST(MessageId, DecodesEachTypeAndEncodesBackToTheSameText) {
  // The notes give the header's version, network, target and type number, then the body. Under
  // BARE's rules signed numbers are zigzagged, so 5 is written as 10 and -1 as 1, and 300 takes
  // two varint bytes, AC 02.
  const KnownId cases[] = {
      // {0, 5, "#chan", 3} {300}
      {"db", "AAoFI2NoYW4DrAI", {.network = 5, .target = "#chan", .type = Type::db, .db = 300}},
      // {0, -1, "bob", 2} {2024, 12, 30, 64}
      {"fs",
       "AAEDYm9iAtAfGDyAAQ",
       {.network = -1, .target = "bob", .type = Type::fs, .fs = {2024, 12, 30, 64}}},
      // {0, 1, "", 1} then one opaque body byte
      {"memory", "AAIAAQc", {.network = 1, .target = "", .type = Type::memory, .memory_body = "\x07"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.id);
    EXPECT_EQ(encode(c.id), c.text);
  }
}

TEST(MessageId, RoundTripsExtremeValues) {
  // The 300-byte target needs a length of two varint bytes. The last body is built with an
  // explicit size, because a plain literal would end at its leading zero byte.
  const MessageId cases[] = {
      {.network = std::numeric_limits<std::int64_t>::max(),
       .target = "#x",
       .type = Type::db,
       .db = std::numeric_limits<std::uint64_t>::max()},
      {.network = std::numeric_limits<std::int64_t>::min(),
       .target = "ünï cødé ✓ 𝄞",
       .type = Type::db,
       .db = 0},
      {.network = 0,
       .target = std::string(300, 'n'),
       .type = Type::fs,
       .fs = {-1, std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max()}},
      {.network = 42, .target = "nick", .type = Type::memory, .memory_body = ""},
      {.network = 42, .target = "nick", .type = Type::memory, .memory_body = std::string("\x00\xff\x80", 3)},
  };
  for (const auto& id : cases) {
    const auto text = encode(id);
    SCOPED_TRACE(text);
    // The URL-safe alphabet has no '+' or '/', and padding is left out.
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(decode(text), id);
  }
}

TEST(MessageId, ValuesThatAreNotIdsDecodeToNothingAndRewriteToThemselves) {
  const std::string not_ids[] = {
      "",
      "hello world",
      "1234",
      "AAoFI2NoYW4DrAI=",   // padded
      "AAoFI2NoYW4DrAJ",    // leftover bits set
      "AAoFI2NoYW4DrA",     // varint cut short
      "AAoFI2NoYW4DrIIA",   // overlong varint for 300
      "AAoFI2NoYW4DrAIA",   // a byte after the body
      "AQoFI2NoYW4DrAI",    // version 1
      "AAoFI2NoYW4ErAI",    // unknown type 4
      "AAoCwygDAQ",         // target not UTF-8
      "AAoJI2NoYW4DAQ",     // target longer than the rest
      "AAoFI2NoYW4DrAI\n",  // trailing newline
      "AAoFI2NoYW4D/AI",    // standard base64's '/'
      std::string("AAoF\0I2NoYW4DrAI", 16),
      "A",
  };
  for (const auto& text : not_ids) {
    // PrintToString escapes the newline and the zero byte, which would garble a trace printed raw.
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(decode(text), std::nullopt);
    // Text that is not an id must come back byte for byte, even with a new network and message at
    // hand.
    EXPECT_EQ(rewrite(text, 99, 7), text);
  }
}

TEST(MessageId, RewriteReplacesTheNetworkAndOnlyADbIdsMessage) {
  struct Case {
    const char* name;
    MessageId before;
    std::optional<std::uint64_t> message;
    MessageId after;
  };
  // 12 is handed to the fs and memory cases too and must be ignored there: only a db body holds a
  // message number to replace.
  const Case cases[] = {
      {"db",
       {.network = 5, .target = "#c", .type = Type::db, .db = 300},
       12,
       {.network = 77, .target = "#c", .type = Type::db, .db = 12}},
      {"db without a new message keeps it",
       {.network = 5, .target = "#c", .type = Type::db, .db = 300},
       std::nullopt,
       {.network = 77, .target = "#c", .type = Type::db, .db = 300}},
      {"fs",
       {.network = 5, .target = "#c", .type = Type::fs, .fs = {2020, 1, 2, 3}},
       12,
       {.network = 77, .target = "#c", .type = Type::fs, .fs = {2020, 1, 2, 3}}},
      {"memory",
       {.network = 5, .target = "#c", .type = Type::memory, .memory_body = "\x05"},
       12,
       {.network = 77, .target = "#c", .type = Type::memory, .memory_body = "\x05"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(rewrite(encode(c.before), 77, c.message)), c.after);
  }
}

}  // namespace
}  // namespace brindle::migrate::message_id
