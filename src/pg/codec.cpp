// Binary encodings of the types the client binds and reads.
#include <brindle/pg.hpp>

#include <bit>
#include <cstring>
#include <limits>

namespace brindle::pg {

namespace {

// Microseconds from the Unix epoch to the server's epoch, 2000-01-01 UTC.
constexpr std::int64_t server_epoch_offset_us = 946'684'800'000'000;
// The server reserves both ends of the 64-bit range for infinity and -infinity, so neither value
// is an ordinary instant.
constexpr std::int64_t server_infinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t server_minus_infinity = std::numeric_limits<std::int64_t>::min();

template <class T>
T from_big_endian(const char* p) noexcept {
  // Copied rather than read through a cast pointer, since a value within a result need not be
  // aligned for T. The caller must have checked that sizeof(T) bytes are there.
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Puts the most significant byte first, as the binary format wants it: a 32-bit 1 goes out as 00
// 00 00 01 on any machine.
template <class T>
Param inline_big_endian(Oid type, T v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return Param::inline_value(type, &v, sizeof v);
}

Error type_error(Oid got, std::string_view wanted) {
  return Error(ErrorKind::decoding, "column of type oid " + std::to_string(got) + " where " +
                                        std::string(wanted) + " was expected");
}

Error size_error(std::string_view type, std::size_t got) {
  return Error(ErrorKind::decoding,
               "binary " + std::string(type) + " value of " + std::to_string(got) + " bytes");
}

// These three share one binary form, the bare characters, so one decoder serves them all.
bool is_string_type(Oid type) noexcept {
  return type == oid::text || type == oid::varchar || type == oid::bpchar;
}

}  // namespace

Param Param::inline_value(Oid type, const void* bytes, std::size_t size) noexcept {
  Param p;
  p.type_ = type;
  // Keeps the copy within the inline capacity by dropping what is beyond it. The encoders here
  // pass one, four or eight bytes.
  if (size > inline_capacity) size = inline_capacity;
  std::memcpy(p.buf_, bytes, size);
  p.len_ = static_cast<int>(size);
  p.inline_ = true;
  return p;
}

std::expected<std::string_view, Error> Codec<std::string_view>::decode(Oid type, std::string_view bytes) {
  if (!is_string_type(type)) return std::unexpected(type_error(type, "text"));
  // No copy is made: the view is good only as long as the bytes it was given.
  return bytes;
}

std::expected<std::string, Error> Codec<std::string>::decode(Oid type, std::string_view bytes) {
  // Borrows the view's type check, then copies, so that the string can outlive the result it came
  // from.
  auto v = Codec<std::string_view>::decode(type, bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::string(*v);
}

Param Codec<std::int32_t>::encode(std::int32_t v) noexcept {
  // The conversion to unsigned keeps the bit pattern, so -1 goes out as ff ff ff ff.
  return inline_big_endian(oid, static_cast<std::uint32_t>(v));
}

std::expected<std::int32_t, Error> Codec<std::int32_t>::decode(Oid type, std::string_view bytes) {
  // The type has to match exactly, with no narrowing: a bigint column is refused here even when
  // its value would fit.
  if (type != oid::int4) return std::unexpected(type_error(type, "integer"));
  // from_big_endian reads four bytes without looking at the length, so this test has to come
  // first.
  if (bytes.size() != 4) return std::unexpected(size_error("integer", bytes.size()));
  return static_cast<std::int32_t>(from_big_endian<std::uint32_t>(bytes.data()));
}

Param Codec<std::int64_t>::encode(std::int64_t v) noexcept {
  return inline_big_endian(oid, static_cast<std::uint64_t>(v));
}

std::expected<std::int64_t, Error> Codec<std::int64_t>::decode(Oid type, std::string_view bytes) {
  // Nor is there widening: an integer column read as 64 bits is an error, and the query has to
  // cast it.
  if (type != oid::int8) return std::unexpected(type_error(type, "bigint"));
  if (bytes.size() != 8) return std::unexpected(size_error("bigint", bytes.size()));
  return static_cast<std::int64_t>(from_big_endian<std::uint64_t>(bytes.data()));
}

Param Codec<bool>::encode(bool v) noexcept {
  const char b = v ? 1 : 0;
  return Param::inline_value(oid, &b, 1);
}

std::expected<bool, Error> Codec<bool>::decode(Oid type, std::string_view bytes) {
  if (type != oid::boolean) return std::unexpected(type_error(type, "boolean"));
  if (bytes.size() != 1) return std::unexpected(size_error("boolean", bytes.size()));
  return bytes[0] != 0;
}

// Shifts from the Unix epoch to the server's: 2000-01-01 UTC becomes 0, and the Unix epoch becomes
// -946684800000000. The subtraction is done unsigned because signed overflow is undefined, while
// unsigned arithmetic wraps.
Param Codec<Timestamp>::encode(Timestamp v) noexcept {
  std::int64_t us;
  if (v == timestamp_infinity) {
    us = server_infinity;
  } else if (v == timestamp_minus_infinity) {
    us = server_minus_infinity;
  } else {
    // Instants beyond what the server can hold wrap to a value it refuses
    // as out of range, never to infinity.
    us = static_cast<std::int64_t>(static_cast<std::uint64_t>(v.time_since_epoch().count()) -
                                   static_cast<std::uint64_t>(server_epoch_offset_us));
    // A finite instant can land exactly on an infinity pattern: a count of INT64_MIN plus the
    // offset gives INT64_MIN. One below the maximum is finite, yet still past what the server
    // accepts.
    if (us == server_infinity || us == server_minus_infinity) us = server_infinity - 1;
  }
  return inline_big_endian(oid, static_cast<std::uint64_t>(us));
}

std::expected<Timestamp, Error> Codec<Timestamp>::decode(Oid type, std::string_view bytes) {
  if (type != oid::timestamptz) return std::unexpected(type_error(type, "timestamp with time zone"));
  if (bytes.size() != 8) return std::unexpected(size_error("timestamp", bytes.size()));
  const auto us = static_cast<std::int64_t>(from_big_endian<std::uint64_t>(bytes.data()));
  // Both infinities have to be picked out before the offset is added: the largest value would
  // overflow and be reported as out of range, and the smallest would turn into an ordinary date.
  if (us == server_infinity) return timestamp_infinity;
  if (us == server_minus_infinity) return timestamp_minus_infinity;
  std::int64_t unix_us;
  // The sum can pass the 64-bit maximum, since the offset is positive; the builtin reports that
  // instead of overflowing. A server value of 0 gives 946684800000000, which is 2000-01-01 in Unix
  // time.
  if (__builtin_add_overflow(us, server_epoch_offset_us, &unix_us) ||
      unix_us == Timestamp::max().time_since_epoch().count() ||
      unix_us == Timestamp::min().time_since_epoch().count()) {
    return std::unexpected(Error(ErrorKind::decoding, "timestamp outside the representable range"));
  }
  return Timestamp(std::chrono::microseconds(unix_us));
}

std::expected<TimestampBytes, Error> Codec<TimestampBytes>::decode(Oid type, std::string_view bytes) {
  if (type != oid::timestamptz) return std::unexpected(type_error(type, "timestamp with time zone"));
  if (bytes.size() != 8) return std::unexpected(size_error("timestamp", bytes.size()));
  // The value is handed on undecoded, so infinities and instants that Timestamp could not hold are
  // accepted here.
  return TimestampBytes{bytes};
}

std::expected<BytesView, Error> Codec<BytesView>::decode(Oid type, std::string_view bytes) {
  if (type != oid::bytea) return std::unexpected(type_error(type, "bytea"));
  // Any length is valid, zero included. The view points into the given bytes and must not outlive
  // them.
  return BytesView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
}

std::expected<Bytes, Error> Codec<Bytes>::decode(Oid type, std::string_view bytes) {
  auto v = Codec<BytesView>::decode(type, bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  return Bytes(v->begin(), v->end());
}

}  // namespace brindle::pg
