// Binary value codecs, and typed reads of rows of results built in memory.
#include "support/results.hpp"

#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brindle::pg {
namespace {

using namespace std::chrono_literals;

// Passing the length keeps zero bytes, which a plain C string would stop at.
std::string bytes_of(const Param& p) { return std::string(p.data(), static_cast<std::size_t>(p.length())); }

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. On failure the test is marked failed and goes on with an empty Result.
Result table(std::vector<test::Column> columns, std::vector<std::vector<Param>> rows) {
  auto r = test::build_result(columns, rows);
  EXPECT_TRUE(r.has_value()) << r.error().describe();
  return r ? std::move(*r) : Result();
}

// The column type is given apart from the value, so a test can label bytes with a type other than
// the parameter's own.
Result one_value(Oid type, Param value, std::string name = "v") {
  return table({{std::move(name), type}}, {{value}});
}

struct Int32Case {
  const char* name;
  std::int32_t value;
  std::string big_endian;
};

// Checks each value three ways: the encoded bytes, a direct decode, and a read through a result
// row. The expected strings carry an explicit length because some contain zero bytes.
TEST(Int32Codec, EncodesBigEndianAndDecodesBack) {
  const Int32Case cases[] = {
      {"zero", 0, std::string(4, '\0')},
      {"minus_one", -1, std::string(4, '\xff')},
      {"min", std::numeric_limits<std::int32_t>::min(), std::string("\x80\x00\x00\x00", 4)},
      {"max", std::numeric_limits<std::int32_t>::max(), std::string("\x7f\xff\xff\xff", 4)},
      {"byte_order", 0x01020304, std::string("\x01\x02\x03\x04", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Param p = param(c.value);
    EXPECT_EQ(p.type(), oid::int4);
    EXPECT_EQ(bytes_of(p), c.big_endian);
    EXPECT_EQ(Codec<std::int32_t>::decode(oid::int4, c.big_endian), c.value);
    EXPECT_EQ(one_value(oid::int4, p)[0].get<std::int32_t>("v"), c.value);
  }
}

TEST(Int64Codec, EncodesBigEndianDecodesBackAndRefusesOtherTypes) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, std::string(8, '\0')},
      {-1, std::string(8, '\xff')},
      {std::numeric_limits<std::int64_t>::min(), std::string("\x80\0\0\0\0\0\0\0", 8)},
      {0x0102030405060708, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
  };
  for (const auto& [value, big_endian] : cases) {
    SCOPED_TRACE(value);
    const Param p = param(value);
    EXPECT_EQ(p.type(), oid::int8);
    EXPECT_EQ(bytes_of(p), big_endian);
    EXPECT_EQ(one_value(oid::int8, p)[0].get<std::int64_t>("v"), value);
  }
  // A well-formed int4 is refused rather than widened, and so is an int8 that has only four bytes.
  EXPECT_FALSE(Codec<std::int64_t>::decode(oid::int4, std::string(4, '\0')));
  EXPECT_FALSE(Codec<std::int64_t>::decode(oid::int8, std::string(4, '\0')));
}

TEST(BoolCodec, EncodesOneByteAndRejectsOtherSizes) {
  EXPECT_EQ(bytes_of(param(true)), std::string(1, '\x01'));
  EXPECT_EQ(bytes_of(param(false)), std::string(1, '\x00'));
  EXPECT_EQ(param(true).type(), oid::boolean);
  EXPECT_EQ(one_value(oid::boolean, param(true))[0].get<bool>("v"), true);
  EXPECT_EQ(one_value(oid::boolean, param(false))[0].get<bool>("v"), false);
  // The length of 2 keeps the trailing zero byte in the view, so the decoder really gets two
  // bytes.
  auto wrong = Codec<bool>::decode(oid::boolean, std::string_view("\x01\x00", 2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::decoding);
}

struct TimestampCase {
  const char* name;
  Timestamp value;
  std::int64_t server_us;  // microseconds since 2000-01-01 UTC
};

// Works out the expected bytes without the codec under test. It fills from the last byte
// backwards: 258 (0x0102) puts 2 in out[7] and 1 in out[6]. Shifting an unsigned value also brings
// in zeros for negative input.
std::string big_endian64(std::int64_t v) {
  std::string out(8, '\0');
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
  return out;
}

constexpr Timestamp y2000 = std::chrono::sys_days{std::chrono::year{2000} / 1 / 1};

// Timestamp counts from 1970 and the server from 2000, 10,957 days or 946,684,800 seconds later,
// so the encoder subtracts that offset. The two infinities are exempt: they map to the ends of the
// 64-bit range unshifted.
TEST(TimestampCodec, EncodesServerMicrosecondsAndDecodesBack) {
  const TimestampCase cases[] = {
      {"unix_epoch", Timestamp{}, -946'684'800'000'000},
      {"server_epoch", y2000, 0},
      {"one_microsecond_after", y2000 + 1us, 1},
      {"one_microsecond_before", y2000 - 1us, -1},
      {"before_1970", Timestamp{} - 24h - 7us, -946'684'800'000'000 - 86'400'000'000 - 7},
      {"infinity", timestamp_infinity, std::numeric_limits<std::int64_t>::max()},
      {"minus_infinity", timestamp_minus_infinity, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Param p = param(c.value);
    EXPECT_EQ(p.type(), oid::timestamptz);
    EXPECT_EQ(bytes_of(p), big_endian64(c.server_us));
    EXPECT_EQ(one_value(oid::timestamptz, p)[0].get<Timestamp>("v"), c.value);
  }
}

// Decoding adds the offset back. For the first case the sum passes the 64-bit maximum; for the
// second it is exactly that maximum, which fits but would be taken for infinity.
TEST(TimestampCodec, ValuesBeyondTheRepresentableRangeAreDecodingErrors) {
  const std::int64_t offset = 946'684'800'000'000;
  const struct {
    const char* name;
    std::int64_t server_us;
  } cases[] = {
      {"overflows", std::numeric_limits<std::int64_t>::max() - 1},
      {"would_alias_infinity", std::numeric_limits<std::int64_t>::max() - offset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Codec<Timestamp>::decode(oid::timestamptz, big_endian64(c.server_us));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ErrorKind::decoding);
  }
}

TEST(TimestampCodec, TimestampWithoutTimeZoneIsAnotherType) {
  // The eight bytes are a valid instant, so only the column's type can cause the refusal.
  auto r = one_value(oid::timestamp, param(y2000));
  auto v = r[0].get<Timestamp>("v");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ErrorKind::decoding);
}

TEST(TimestampBytesCodec, PassesTheServersBytesThroughAndChecksTypeAndSize) {
  // The server's last instant, beyond what Timestamp can hold.
  const std::string last = big_endian64(9'223'371'331'199'999'999);
  auto v = Codec<TimestampBytes>::decode(oid::timestamptz, last);
  ASSERT_TRUE(v);
  const Param p = param(*v);
  EXPECT_EQ(p.type(), oid::timestamptz);
  EXPECT_EQ(bytes_of(p), last);
  EXPECT_EQ(Codec<TimestampBytes>::decode(oid::timestamp, last).error().kind(), ErrorKind::decoding);
  // Here the type is right and only the size, four bytes instead of eight, is wrong.
  EXPECT_EQ(Codec<TimestampBytes>::decode(oid::timestamptz, "1234").error().kind(), ErrorKind::decoding);
}

TEST(BytesCodec, CarriesEveryByteValueAndTheEmptyString) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::byte>(i);
  const Bytes empty;

  const Param p = param(all);
  EXPECT_EQ(p.type(), oid::bytea);
  // Has to stop the test on a mismatch, since memcmp below reads 256 bytes.
  ASSERT_EQ(p.length(), 256);
  EXPECT_EQ(std::memcmp(p.data(), all.data(), 256), 0);

  // libpq takes a null value pointer as SQL NULL, and an empty vector's data() may be null, so an
  // empty value needs to stay distinct from NULL.
  const Param e = param(empty);
  EXPECT_FALSE(e.is_null());
  EXPECT_EQ(e.length(), 0);

  auto r = table({{"b", oid::bytea}}, {{p}, {e}});
  EXPECT_EQ(r[0].get<Bytes>("b"), all);
  auto view = r[0].get<BytesView>("b");
  ASSERT_TRUE(view);
  // With both end iterators given, std::equal also fails when the lengths differ.
  EXPECT_TRUE(std::equal(view->begin(), view->end(), all.begin(), all.end()));
  EXPECT_EQ(r[1].get<Bytes>("b"), empty);
  EXPECT_EQ(r[1].get<std::optional<Bytes>>("b").value(), std::optional<Bytes>(empty));
}

// An absent value still carries its SQL type, so a NULL parameter is sent as text or int4 rather
// than untyped.
TEST(OptionalCodec, NullIsAbsentAndEmptyIsPresent) {
  const std::optional<std::string> none;
  const std::optional<std::string> blank = std::string();
  EXPECT_TRUE(param(none).is_null());
  EXPECT_EQ(param(none).type(), oid::text);
  EXPECT_FALSE(param(blank).is_null());
  EXPECT_TRUE(param(std::optional<std::int32_t>()).is_null());
  EXPECT_EQ(param(std::optional<std::int32_t>()).type(), oid::int4);

  auto r = table({{"s", oid::text}}, {{param(none)}, {param(blank)}, {param("x")}});
  // The call to value() unwraps the outcome of the read, leaving the inner optional that stands
  // for NULL. A failed read therefore cannot pass for an absent value.
  EXPECT_EQ(r[0].get<std::optional<std::string>>("s").value(), std::nullopt);
  EXPECT_EQ(r[1].get<std::optional<std::string>>("s").value(), std::optional<std::string>(""));
  EXPECT_EQ(r[2].get<std::optional<std::string>>("s").value(), std::optional<std::string>("x"));
  EXPECT_EQ(r[1].get<std::string>("s"), "");
}

TEST(StringCodec, TextVarcharAndBpcharReadAsStrings) {
  for (Oid type : {oid::text, oid::varchar, oid::bpchar}) {
    SCOPED_TRACE(type);
    auto r = one_value(type, param("héllo"));
    EXPECT_EQ(r[0].get<std::string>("v"), "héllo");
    EXPECT_EQ(r[0].get<std::string_view>("v"), "héllo");
  }
}

// The error of reading `column` as T, or nullopt when the read succeeds.
template <class T>
std::optional<Error> read_error(const Row& row, std::string_view column) {
  auto v = row.get<T>(column);
  if (v) return std::nullopt;
  return v.error();
}

// Every failed read is a decoding error that names the column.
TEST(RowGet, FailuresAreDecodingErrorsNamingTheColumn) {
  auto r = table({{"id", oid::int4}, {"name", oid::text}, {"note", oid::text}},
                 {{param(7), param("alice"), Param::null(oid::text)}});
  const struct {
    const char* name;
    // Each instance of read_error has this same signature whatever T is, which lets reads of
    // different types share one table.
    std::optional<Error> (*read)(const Row&, std::string_view);
    const char* column;
  } cases[] = {
      {"int_as_string", read_error<std::string>, "id"},
      {"string_as_int", read_error<std::int32_t>, "name"},
      {"string_as_bytes", read_error<Bytes>, "name"},
      {"string_as_bool", read_error<bool>, "name"},
      {"string_as_timestamp", read_error<Timestamp>, "name"},
      {"optional_of_another_type", read_error<std::optional<std::int32_t>>, "name"},
      {"null_into_non_optional", read_error<std::string>, "note"},
      {"missing_column", read_error<std::int32_t>, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional case shows that a wrong type is an error and does not become an empty optional;
    // only NULL does that.
    const auto e = c.read(r[0], c.column);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::decoding);
    // Holds for "missing" too: the error names the column that was asked for, though the result
    // has none of that name.
    EXPECT_EQ(e->column_name(), c.column);
    EXPECT_NE(e->message().find(c.column), std::string_view::npos) << e->message();
  }
}

TEST(RowGet, ColumnNamesAreCaseSensitive) {
  auto r = table({{"Name", oid::text}, {"name", oid::text}}, {{param("upper"), param("lower")}});
  EXPECT_EQ(r[0].get<std::string>("Name"), "upper");
  EXPECT_EQ(r[0].get<std::string>("name"), "lower");
  // libpq's PQfnumber folds an unquoted NAME to lower case and would find the second column; this
  // read has to fail instead.
  auto v = r[0].get<std::string>("NAME");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ErrorKind::decoding);
}

TEST(RowAt, ReadsByPositionAndRejectsPositionsOutside) {
  auto r = table({{"a", oid::int4}, {"b", oid::text}}, {{param(1), param("two")}});
  EXPECT_EQ(r[0].at<std::int32_t>(0), 1);
  EXPECT_EQ(r[0].at<std::string>(1), "two");
  // Positions count from zero, so with two columns these are the nearest invalid ones on either
  // side.
  for (int position : {-1, 2}) {
    auto v = r[0].at<std::string>(position);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ErrorKind::decoding);
  }
}

}  // namespace
}  // namespace brindle::pg
