/*
 * Takes a stored message id apart and puts it together again, so that an id can be made to name
 * another network and message. Decoding undoes the base64, then a cursor consumes the bytes
 * strictly in wire order: version, network, target, type, body. The type picks the body's shape,
 * and re-encoding must give the input back before the id is accepted. Rewriting decodes, changes
 * fields and encodes, passing through text that does not decode.
 */
#include "migrate/message_id.hpp"

#include <array>
#include <cstddef>

namespace brindle::migrate::message_id {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> make_decoding_table() {
  std::array<int, 256> table{};
  // Zero is the value of 'A', so bytes outside the alphabet need -1 to be told apart.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}
constexpr auto decoding_table = make_decoding_table();

std::string base64url(std::string_view bytes) {
  std::string out;
  // Length rounded up without padding: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The 8 bits fill one character and the top of a second, whose low four bits stay zero, as
    // unbase64url demands.
    const std::uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Decodes unpadded URL-safe base64. Leftover bits must be zero, so every
// byte string has exactly one spelling.
std::optional<std::string> unbase64url(std::string_view text) {
  // A single character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = decoding_table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are never masked off; they shift out at the top, as at most 12 bits are pending
    // here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "QQ" leaves four zero bits and gives byte 65; "QR" leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Writes seven bits at a time, lowest first, the high bit meaning more follows: 300 becomes 0xAC
// 0x02.
void put_uint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Interleaves the signs so small magnitudes stay short: 3 becomes 6, -3 becomes 5. Shifting the
// unsigned copy keeps the smallest int64 from overflowing.
void put_int(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  put_uint(out, (u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else
      return false;
    // i + n is the index of the last continuation byte, so it must lie inside the string.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // The minimum per length refuses overlong forms: 0xC0 0x80 yields 0, below 0x80. Surrogates
    // are refused too.
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Reads BARE values from the front of a byte string.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::uint64_t> uint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return std::nullopt;
      const auto b = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      // The tenth byte can supply only bit 63; a continuation bit there also makes it exceed 1.
      if (shift == 63 && b > 1) return std::nullopt;  // beyond 64 bits
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> sint() {
    const auto u = uint();
    if (!u) return std::nullopt;
    // Adding 1 to the complement negates the low bit into a mask of all zeros or all ones: 5 gives
    // 2 with every bit flipped, -3.
    return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }

  std::optional<std::string> string() {
    const auto n = uint();
    // The length is checked against what remains before remove_prefix, which must not go past the
    // end.
    if (!n || *n > rest_.size()) return std::nullopt;
    std::string s(rest_.substr(0, *n));
    rest_.remove_prefix(*n);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
  }

  std::string_view take_rest() {
    const auto r = rest_;
    rest_ = {};
    return r;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::optional<MessageId> decode(std::string_view text) {
  const auto bytes = unbase64url(text);
  if (!bytes) return std::nullopt;
  Reader in(*bytes);
  const auto version = in.uint();
  const auto network = in.sint();
  auto target = in.string();
  const auto type = in.uint();
  if (!version || *version != 0 || !network || !target || !type) return std::nullopt;

  MessageId id;
  id.network = *network;
  id.target = std::move(*target);
  switch (*type) {
    case static_cast<std::uint64_t>(Type::memory):
      id.type = Type::memory;
      id.memory_body = std::string(in.take_rest());
      break;
    case static_cast<std::uint64_t>(Type::fs): {
      id.type = Type::fs;
      // Declarators are evaluated left to right, which keeps these reads in wire order.
      const auto year = in.sint(), month = in.sint(), day = in.sint(), offset = in.sint();
      if (!year || !month || !day || !offset) return std::nullopt;
      id.fs = {*year, *month, *day, *offset};
      break;
    }
    case static_cast<std::uint64_t>(Type::db): {
      id.type = Type::db;
      const auto message = in.uint();
      if (!message) return std::nullopt;
      id.db = *message;
      break;
    }
    default: return std::nullopt;
  }
  // Bytes after an fs or db body refuse the id; a memory body has already taken them all.
  if (!in.done()) return std::nullopt;
  // Overlong varints decode too; only the canonical spelling counts as an id.
  if (encode(id) != text) return std::nullopt;
  return id;
}

std::string encode(const MessageId& id) {
  std::string out;
  put_uint(out, 0);
  put_int(out, id.network);
  put_uint(out, id.target.size());
  out += id.target;
  put_uint(out, static_cast<std::uint64_t>(id.type));
  switch (id.type) {
    case Type::memory: out += id.memory_body; break;
    case Type::fs:
      put_int(out, id.fs.year);
      put_int(out, id.fs.month);
      put_int(out, id.fs.day);
      put_int(out, id.fs.offset);
      break;
    case Type::db: put_uint(out, id.db); break;
  }
  return base64url(out);
}

std::string rewrite(std::string_view text, std::int64_t network, std::optional<std::uint64_t> message) {
  auto id = decode(text);
  if (!id) return std::string(text);
  id->network = network;
  if (id->type == Type::db && message) id->db = *message;
  return encode(*id);
}

}  // namespace brindle::migrate::message_id
