// brindle::pg — a small asynchronous PostgreSQL client.
//
// `Client` is the interface the migration code talks to; `Connection` is the
// libpq implementation of it. Statements are plain text with positional
// parameters ($1, $2, ...); every value is bound as a typed binary parameter
// and every result column comes back in binary form, so nothing depends on
// the session's DateStyle, TimeZone or client encoding of numbers.
//
// Lifetimes: every awaited operation borrows its statement text and its
// parameters (and whatever memory the parameters view) until the awaited
// call completes. Rows and the values decoded from them as views borrow the
// `Result` they came from.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct pg_result;  // libpq's PGresult; libpq's own header stays out of this one

namespace brindle::pg {

using Oid = unsigned int;

// Type OIDs of the built-in types this client binds and reads.
namespace oid {
inline constexpr Oid unknown = 0;
inline constexpr Oid boolean = 16;
inline constexpr Oid bytea = 17;
inline constexpr Oid int8 = 20;
inline constexpr Oid int2 = 21;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid bpchar = 1042;
inline constexpr Oid varchar = 1043;
inline constexpr Oid timestamp = 1114;
inline constexpr Oid timestamptz = 1184;
}  // namespace oid

using Bytes = std::vector<std::byte>;
using BytesView = std::span<const std::byte>;

// An instant in UTC with the server's resolution. The server's infinity and
// -infinity map to Timestamp::max() and Timestamp::min(). It ends in 294247 AD,
// before the server's range does: reading a later instant is a decoding error
// (TimestampBytes passes such values through).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
inline constexpr Timestamp timestamp_infinity = Timestamp::max();
inline constexpr Timestamp timestamp_minus_infinity = Timestamp::min();

// ---------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  connection,  // could not connect, or the connection broke
  server,      // the server refused the statement (see the server fields)
  row_count,   // query_one / query_opt got a number of rows it does not accept
  decoding,    // a column is missing, NULL where a value is required, or of another type
  usage,       // the call itself is malformed (too many parameters, connection busy or closed)
  cancelled,   // the awaiting operation was cancelled before it completed
};

std::string_view to_string(ErrorKind kind) noexcept;

// Every field the server (or libpq) reported; empty where it said nothing.
struct ErrorFields {
  std::string severity;  // ERROR, FATAL, ...
  std::string sqlstate;  // five-character code, e.g. 23505
  std::string message;   // primary message
  std::string detail;
  std::string hint;
  std::string position;  // statement position, as the server gave it
  std::string internal_position;
  std::string internal_query;
  std::string context;
  std::string schema;
  std::string table;
  std::string column;
  std::string datatype;
  std::string constraint;
  std::string source_file;
  std::string source_line;
  std::string source_function;

  // Set when a pipelined statement failed: its number among the statements
  // sent since the pipeline began (from 1), and its text as it was sent (a
  // statement's values travel as parameters, never in its text), so that a
  // caller can tell which of its statements it was.
  std::uint64_t statement_position = 0;
  std::string statement;

  // Set when connecting failed because the server asked for a password and
  // none was given (libpq's PQconnectionNeedsPassword).
  bool password_needed = false;

  friend bool operator==(const ErrorFields&, const ErrorFields&) = default;
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, ErrorFields fields) : kind_(kind), fields_(std::move(fields)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind) { fields_.message = std::move(message); }

  ErrorKind kind() const noexcept { return kind_; }
  const ErrorFields& fields() const noexcept { return fields_; }

  std::string_view severity() const noexcept { return fields_.severity; }
  std::string_view sqlstate() const noexcept { return fields_.sqlstate; }
  std::string_view message() const noexcept { return fields_.message; }
  std::string_view detail() const noexcept { return fields_.detail; }
  std::string_view hint() const noexcept { return fields_.hint; }
  std::string_view table_name() const noexcept { return fields_.table; }
  std::string_view column_name() const noexcept { return fields_.column; }
  std::string_view constraint_name() const noexcept { return fields_.constraint; }

  // One line for people: kind, SQLSTATE, message, detail/hint/constraint
  // when present, and which pipelined statement failed, with `table` beside its position when the caller
  // knows what that statement wrote. A DETAIL that quotes the values of a row (those of unique, foreign-key,
  // not-null, check and exclusion violations, and any "Failing row contains" line) is withheld: such values
  // may be secrets. The fields themselves keep the whole detail.
  std::string describe(std::string_view table = {}) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::usage;
  ErrorFields fields_;
};

// ---------------------------------------------------------------------------
// Parameters

// One typed parameter in binary format. A parameter either views memory it
// does not own (strings, byte strings) or carries its few bytes inline
// (integers, booleans, instants). NULL is a parameter with no value.
class Param {
 public:
  static constexpr std::size_t inline_capacity = 8;

  constexpr Param() = default;  // NULL of unknown type

  static constexpr Param null(Oid type) noexcept {
    Param p;
    p.type_ = type;
    return p;
  }
  // Borrows `bytes` until the statement that binds it has completed.
  static constexpr Param view(Oid type, std::string_view bytes) noexcept {
    Param p;
    p.type_ = type;
    p.ptr_ = bytes.data();
    p.len_ = static_cast<int>(bytes.size());
    return p;
  }
  // Copies up to inline_capacity bytes into the parameter itself.
  static Param inline_value(Oid type, const void* bytes, std::size_t size) noexcept;

  Oid type() const noexcept { return type_; }
  bool is_null() const noexcept { return len_ < 0; }
  // Bytes of the value; nullptr for NULL. Valid while the parameter (and,
  // for a view, the viewed memory) lives.
  const char* data() const noexcept {
    if (is_null()) return nullptr;
    return inline_ ? buf_ : (ptr_ != nullptr ? ptr_ : buf_);
  }
  int length() const noexcept { return len_ < 0 ? 0 : len_; }

 private:
  Oid type_ = oid::unknown;
  const char* ptr_ = nullptr;
  int len_ = -1;
  bool inline_ = false;
  char buf_[inline_capacity] = {};
};

using Params = std::span<const Param>;

// Codec<T>: how one C++ type is bound as a parameter and read from a column.
//   static constexpr Oid oid;                              the type it binds as
//   static Param encode(const T&);                         bind (a view where T owns bytes)
//   static std::expected<T, Error> decode(Oid column_type, std::string_view bytes);
// Decoded views (std::string_view, BytesView) borrow the Result.
template <class T>
struct Codec;

template <>
struct Codec<std::string_view> {
  static constexpr Oid oid = oid::text;
  static Param encode(std::string_view v) noexcept { return Param::view(oid, v); }
  static std::expected<std::string_view, Error> decode(Oid column_type, std::string_view bytes);
};

template <>
struct Codec<std::string> {
  static constexpr Oid oid = oid::text;
  static Param encode(const std::string& v) noexcept { return Param::view(oid, v); }
  static std::expected<std::string, Error> decode(Oid column_type, std::string_view bytes);
};

template <>
struct Codec<std::int32_t> {
  static constexpr Oid oid = oid::int4;
  static Param encode(std::int32_t v) noexcept;
  static std::expected<std::int32_t, Error> decode(Oid column_type, std::string_view bytes);
};

template <>
struct Codec<std::int64_t> {
  static constexpr Oid oid = oid::int8;
  static Param encode(std::int64_t v) noexcept;
  static std::expected<std::int64_t, Error> decode(Oid column_type, std::string_view bytes);
};

template <>
struct Codec<bool> {
  static constexpr Oid oid = oid::boolean;
  static Param encode(bool v) noexcept;
  static std::expected<bool, Error> decode(Oid column_type, std::string_view bytes);
};

template <>
struct Codec<Timestamp> {
  static constexpr Oid oid = oid::timestamptz;
  static Param encode(Timestamp v) noexcept;
  static std::expected<Timestamp, Error> decode(Oid column_type, std::string_view bytes);
};

// An instant exactly as the server sent it (binary timestamptz), for passing
// values through untouched: the server's instants reach 294276 AD, beyond
// what Timestamp holds. Decoded, it views the Result.
struct TimestampBytes {
  std::string_view bytes;
};

template <>
struct Codec<TimestampBytes> {
  static constexpr Oid oid = oid::timestamptz;
  static Param encode(TimestampBytes v) noexcept { return Param::view(oid, v.bytes); }
  static std::expected<TimestampBytes, Error> decode(Oid column_type, std::string_view bytes);
};

template <>
struct Codec<BytesView> {
  static constexpr Oid oid = oid::bytea;
  static Param encode(BytesView v) noexcept {
    return Param::view(oid, {reinterpret_cast<const char*>(v.data()), v.size()});
  }
  static std::expected<BytesView, Error> decode(Oid column_type, std::string_view bytes);
};

template <>
struct Codec<Bytes> {
  static constexpr Oid oid = oid::bytea;
  static Param encode(const Bytes& v) noexcept { return Codec<BytesView>::encode(v); }
  static std::expected<Bytes, Error> decode(Oid column_type, std::string_view bytes);
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr Oid oid = Codec<T>::oid;
  static Param encode(const std::optional<T>& v) noexcept {
    return v ? Codec<T>::encode(*v) : Param::null(oid);
  }
};

// Binds one value; strings and byte strings are bound as views of `v`.
template <class T>
Param param(const T& v) noexcept {
  return Codec<T>::encode(v);
}
inline Param param(const char* v) noexcept { return Codec<std::string_view>::encode(v); }

// ---------------------------------------------------------------------------
// Results

class Result;

namespace detail {
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

// One row of a Result; borrows it.
class Row {
 public:
  Row(const Result& result, int index) noexcept : result_(&result), index_(index) {}

  // A column's value by its exact (case-sensitive) name, or by position from 0.
  // A missing column, a NULL read as a non-optional type, or a column of
  // another type is an ErrorKind::decoding error naming the column.
  template <class T>
  std::expected<T, Error> get(std::string_view column) const;
  template <class T>
  std::expected<T, Error> at(int position) const;

  int index() const noexcept { return index_; }

 private:
  struct Field {
    int position;
    Oid type;
    bool null;
    std::string_view bytes;
  };
  std::expected<Field, Error> field(std::string_view column) const;
  std::expected<Field, Error> field(int position) const;
  Error null_error(const Field& f) const;
  Error annotate(Error e, const Field& f) const;

  template <class T>
  std::expected<T, Error> decode(std::expected<Field, Error> f) const;

  const Result* result_;
  int index_;
};

// A complete result held in memory. Move-only; frees the libpq result.
class Result {
 public:
  Result() noexcept;
  explicit Result(pg_result* native, std::uint64_t affected_rows = 0) noexcept;  // takes ownership
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;
  ~Result();

  // Another result with the same columns and rows (not the command tag);
  // none when it could not be made.
  std::optional<Result> copy() const;

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  int columns() const noexcept;
  std::string_view column_name(int position) const noexcept;
  Oid column_type(int position) const noexcept;
  // Position of the column with exactly this name (no case folding).
  std::optional<int> find_column(std::string_view name) const noexcept;
  // Rows affected, as the server reported for INSERT/UPDATE/DELETE.
  std::uint64_t affected_rows() const noexcept { return affected_rows_; }
  // The server's command tag, e.g. "INSERT 0 1", "COMMIT", or "ROLLBACK" for
  // the COMMIT of a failed transaction; empty for a result without one.
  std::string_view command_tag() const noexcept;
  // The bytes of every value the result holds (a NULL holds none): what its
  // rows weigh, for callers that bound how much they keep.
  std::size_t data_bytes() const noexcept;

  Row operator[](std::size_t index) const noexcept { return Row(*this, static_cast<int>(index)); }

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Result* r, int i) : r_(r), i_(i) {}
    Row operator*() const noexcept { return Row(*r_, i_); }
    iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    iterator operator++(int) noexcept {
      auto t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const Result* r_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const noexcept { return {this, 0}; }
  iterator end() const noexcept { return {this, static_cast<int>(size())}; }

 private:
  friend class Row;
  // What rows are read by, taken from libpq once per result rather than on
  // every value; names view the libpq result.
  struct ColumnInfo {
    std::string_view name;
    Oid type;
    bool binary;
  };
  void describe_columns();
  bool is_null(int row, int column) const noexcept;
  std::string_view value(int row, int column) const noexcept;

  pg_result* res_ = nullptr;
  std::uint64_t affected_rows_ = 0;
  int rows_ = 0;
  std::vector<ColumnInfo> columns_;
};

template <class T>
std::expected<T, Error> Row::decode(std::expected<Field, Error> f) const {
  if (!f) return std::unexpected(std::move(f.error()));
  if constexpr (detail::is_optional_v<T>) {
    if (f->null) return T{};
    auto v = Codec<typename T::value_type>::decode(f->type, f->bytes);
    if (!v) return std::unexpected(annotate(std::move(v.error()), *f));
    return T{std::move(*v)};
  } else {
    if (f->null) return std::unexpected(null_error(*f));
    auto v = Codec<T>::decode(f->type, f->bytes);
    if (!v) return std::unexpected(annotate(std::move(v.error()), *f));
    return v;
  }
}

template <class T>
std::expected<T, Error> Row::get(std::string_view column) const {
  return decode<T>(field(column));
}
template <class T>
std::expected<T, Error> Row::at(int position) const {
  return decode<T>(field(position));
}

// ---------------------------------------------------------------------------
// Clients

enum class Operation {
  query,      // all result rows
  query_one,  // exactly one row, else a row_count error
  query_opt,  // zero or one row; more is a row_count error
  execute,    // no rows used; reports the affected-row count
};

std::string_view to_string(Operation op) noexcept;

// One statement of a batch; its text and parameters are borrowed like those
// of a single call.
struct Statement {
  Operation op = Operation::query;
  std::string_view sql;
  Params params = {};
};

// The interface the migration code depends on. Implementations provide
// `send`; the four operations check what they promise about rows on top of it,
// so fakes and decorators only have to forward `send`.
//
// At most one statement may be outstanding on a client at a time.
class Client {
 public:
  virtual ~Client() = default;

  // `sql` and `params` (and the memory they view) are borrowed until the
  // awaited call completes.
  asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, Params params = {});
  // The Result holds exactly one row.
  asio::awaitable<std::expected<Result, Error>> query_one(std::string_view sql, Params params = {});
  // The Result holds zero or one row.
  asio::awaitable<std::expected<Result, Error>> query_opt(std::string_view sql, Params params = {});
  // The number of rows the statement affected.
  asio::awaitable<std::expected<std::uint64_t, Error>> execute(std::string_view sql, Params params = {});

  // Independent statements (none uses another's result), each result
  // checked as its operation promises, in order. A Connection sends them
  // together and waits once; other clients send them one at a time.
  asio::awaitable<std::vector<std::expected<Result, Error>>> batch(std::span<const Statement> statements);

  // Sends one statement and delivers its complete result. `op` says which of
  // the four operations asked; an implementation need not look at it.
  virtual asio::awaitable<std::expected<Result, Error>> send(Operation op, std::string_view sql,
                                                             Params params) = 0;

  // Sends a batch; by default one statement at a time through send(), so
  // fakes and decorators need not provide it.
  virtual asio::awaitable<std::vector<std::expected<Result, Error>>> send_batch(
      std::span<const Statement> statements);
};

// How a Connection sends its statements.
struct ConnectOptions {
  // Prepare each distinct statement (its text and parameter types) once as a
  // named statement on the server, and then only execute it: the server
  // parses and plans it once per connection instead of on every call, and
  // the first use of each statement costs one more round trip. At most 256
  // statements are kept; further ones are sent as usual.
  //
  // Off by default, because it needs the whole connection to be one server
  // session: behind a connection pooler in transaction (or statement) mode,
  // consecutive statements may reach server sessions that do not know the
  // named statement. If something on the session drops the prepared
  // statements (DEALLOCATE, DISCARD ALL), the next cached statement fails
  // with SQLSTATE 26000 and the ones after it are prepared afresh.
  bool cache_statements = false;

  // How long each connection attempt may take: each host on its own when the
  // connection string names several, as libpq does. Used when neither the
  // connection string's connect_timeout nor PGCONNECT_TIMEOUT says (those
  // are read as libpq reads them: whole seconds, 0 for no limit, 1 as 2).
  // Unset: no limit.
  std::optional<std::chrono::milliseconds> connect_timeout;

  // Connection parameters (libpq keyword, value) besides the connection
  // string, combined with it through libpq's keyword/value arrays, never by
  // editing its text. `defaults` apply where the string does not set the
  // parameter (and then take precedence over libpq's environment variables:
  // leave out one an environment variable should decide); `overrides` take
  // precedence over the string. An empty value sets nothing.
  std::vector<std::pair<std::string, std::string>> defaults;
  std::vector<std::pair<std::string, std::string>> overrides;
};

// ---------------------------------------------------------------------------
// COPY streams

// The data of a `COPY ... TO STDOUT`, read piece by piece as the server sends
// it (Connection::copy_out). While it is unfinished the connection is busy:
// other statements are refused. Destroying it before read() has returned the
// end abandons the COPY and closes the connection, as does cancelling the
// coroutine awaiting read(). Movable.
class CopyOut {
 public:
  CopyOut(CopyOut&&) noexcept;
  CopyOut& operator=(CopyOut&&) noexcept;
  ~CopyOut();

  // The next piece: one or more whole rows as the server sent them, about
  // `chunk_bytes` at most unless a single row is larger; an empty view at the
  // end, once the server has confirmed the COPY. The bytes stay valid until
  // the next call. A server error (the query failed midway) ends the stream
  // with that error whole.
  asio::awaitable<std::expected<std::string_view, Error>> read();

  // Rows the server reported sending; known once read() has returned the end.
  std::uint64_t rows() const noexcept;
  bool finished() const noexcept;

  static constexpr std::size_t chunk_bytes = 64 * 1024;

 private:
  friend class Connection;
  struct State;
  explicit CopyOut(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// The data for a `COPY ... FROM STDIN` (Connection::copy_in), written piece
// by piece; the pieces need not end at row boundaries. Nothing is complete
// until finish() returns the server's verdict. The server checks rows as
// they arrive but reports a refused row only at the end, so finish() (not
// write()) carries its error, whole. Destroying it unfinished, or
// cancelling the coroutine awaiting one of its calls, closes the connection.
// Movable.
class CopyIn {
 public:
  CopyIn(CopyIn&&) noexcept;
  CopyIn& operator=(CopyIn&&) noexcept;
  ~CopyIn();

  // Queues `data` and sends what the socket takes; waits only while libpq's
  // buffer is full, so memory stays bounded. `data` is copied before the
  // call returns.
  asio::awaitable<std::expected<void, Error>> write(std::string_view data);

  // Ends the data and waits for the server: the number of rows copied, or
  // the server's error (SQLSTATE, message, detail, constraint, ...).
  asio::awaitable<std::expected<std::uint64_t, Error>> finish();

  // Ends the COPY as failed: the server discards it and reports the failure
  // (SQLSTATE 57014 quoting `reason`), which this returns as a server error.
  // The connection stays open, in a failed transaction if one was open.
  asio::awaitable<Error> abort(std::string_view reason);

  bool finished() const noexcept;

 private:
  friend class Connection;
  struct State;
  explicit CopyIn(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// How a Connection sends inside a pipeline (Connection::begin_pipeline).
struct PipelineOptions {
  // Parse each statement once into the unnamed statement, and parse again
  // only when the text or the parameter types change, so that consecutive
  // statements of one text are only bound and executed. The unnamed
  // statement is replaced by the next statement of any client, so nothing
  // lasting is left on the server session (safe behind a connection pooler).
  // Off: every statement is parsed, bound and executed.
  bool parse_once = true;
  // The pipeline runs inside a transaction block that none of its
  // statements ends (no COMMIT or ROLLBACK among them). Then, when the last
  // call waited for everything sent and nothing failed, end_pipeline() needs
  // no sync and no round trip: what ran is the open transaction's, which
  // the next statement's own sync carries on. Ignored when the session is
  // not in a transaction block as the pipeline begins; outside one, a
  // pipeline's statements are committed by the sync that ends it.
  bool inside_transaction = false;
};

// A libpq connection driven without blocking on the awaiting coroutine's
// executor. Movable; closes the connection on destruction.
//
// The connection stays bound to the executor it connected on: its execution
// context must outlive it, and it is not safe to use from several threads at
// once (use a strand with a multi-threaded context). Every awaited call
// completes through that executor, never inside the call itself.
class Connection final : public Client {
 public:
  // Connects with a libpq connection string or URI; libpq's environment
  // variables, password file and service file apply as usual. The connection
  // runs on the executor of the coroutine that awaits this call. `conninfo`
  // is copied, and never appears in an error, nor does a password.
  //
  // libpq resolves host names itself, blocking; give `hostaddr` (or a socket
  // directory) to avoid that. Each attempt is bounded by the connect timeout
  // (see ConnectOptions); when every host has failed, the error gives each
  // one's reason in order. A server's refusal (too many clients, starting
  // up) carries its SQLSTATE. Cancelling the awaiting coroutine abandons the
  // attempt with ErrorKind::cancelled.
  static asio::awaitable<std::expected<Connection, Error>> connect(std::string conninfo,
                                                                   ConnectOptions options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection() override;

  // `sql` and `params` (and the memory they view) must stay valid until the
  // awaited call completes. The Connection may be moved meanwhile: a
  // statement in flight holds the connection's internals itself.
  //
  // Cancellation: if the awaiting coroutine is cancelled (terminal
  // cancellation, e.g. the losing side of `||`), or the Connection is closed
  // or destroyed while the statement is outstanding, the call returns
  // ErrorKind::cancelled and the connection is closed (is_open() is false,
  // later statements are refused), so no later statement can read this one's
  // result. The server is asked to cancel what it still runs for the
  // connection, so that it stops soon instead of running on; a statement it
  // has all but finished (a COMMIT among them) may still complete. The
  // request goes out from a thread of its own, so the executor never blocks,
  // and destroying the execution context waits up to 3 s for requests still
  // on their way. A coroutine stays cancelled until it resets its
  // cancellation state, so its later statements are cancelled too.
  // Destroying the awaiting coroutine mid-statement closes the connection.
  //
  // A second statement while one is outstanding (or a COPY stream is
  // unfinished), more than 65535 parameters, or a statement that starts a
  // COPY is a usage error (the COPY one also closes the connection; use
  // copy_out/copy_in). A broken connection reports
  // ErrorKind::connection, then and on every later statement.
  asio::awaitable<std::expected<Result, Error>> send(Operation op, std::string_view sql,
                                                     Params params) override;

  // Sends the statements of a batch together (libpq's pipeline mode, each
  // followed by a sync of its own, so that one's failure does not abort the
  // others outside a transaction) and waits for their results at once.
  // Inside a pipeline they are queued after what is queued and waited for
  // with it; a pipeline's failure is then every statement's result.
  asio::awaitable<std::vector<std::expected<Result, Error>>> send_batch(
      std::span<const Statement> statements) override;

  // Pipelined sending. Until end_pipeline(), a statement sent with
  // Operation::execute is queued and its call completes at once, reporting
  // no affected rows; a statement whose rows are used (query, query_one,
  // query_opt, a batch) and end_pipeline() wait for the server's answers to
  // everything queued before them. Statements keep being written while the
  // socket takes them, and answers are read as they arrive, so a long
  // pipeline neither stalls nor piles up in memory.
  //
  // The first failure of a queued statement, whole and with the statement's
  // position and text (ErrorFields::statement_position/statement), is
  // returned by the next call that waits, and by every call after it until
  // end_pipeline(), which returns it too; no call after it reports success.
  // A COMMIT answered with ROLLBACK (the transaction had failed) is such a
  // failure. The server skips what follows a failure until the end of the
  // pipeline, so use it inside a transaction, where what was skipped is
  // rolled back with the rest. ConnectOptions::cache_statements does not
  // apply inside a pipeline.
  //
  // begin_pipeline() is refused while a statement is outstanding, inside a
  // pipeline, or on a closed connection. Cancellation and abandonment of a
  // call that waits close the connection, as for any statement.
  std::expected<void, Error> begin_pipeline(PipelineOptions options = {});
  asio::awaitable<std::expected<void, Error>> end_pipeline();
  bool in_pipeline() const noexcept;

  // Starts `sql`, a `COPY ... TO STDOUT` (text, csv or binary format), and
  // returns its data stream once the server has begun sending. COPY takes no
  // parameters. A statement that is not a COPY TO STDOUT is a usage error:
  // its results are read and dropped and the connection stays usable, except
  // for a COPY the other way, which leaves the session inside it, so the
  // connection is closed. A refused one reports the server's error. Busy,
  // closed and broken connections, and a connection inside a pipeline, are
  // refused; cancellation and abandonment follow send()'s rules.
  asio::awaitable<std::expected<CopyOut, Error>> copy_out(std::string_view sql);
  // Starts `sql`, a `COPY ... FROM STDIN`, and returns the stream its data
  // goes into; otherwise as copy_out().
  asio::awaitable<std::expected<CopyIn, Error>> copy_in(std::string_view sql);

  // False once the connection is closed or has broken.
  bool is_open() const noexcept;
  // Open, nothing outstanding, outside a pipeline and outside a transaction,
  // after reading what the server may have sent meanwhile (a server that
  // closed the session shows here as not open).
  bool idle() const noexcept;
  // The server process serving this connection.
  int backend_pid() const noexcept;
  // The server's version as libpq reports it (150004 for 15.4); 0 when not connected.
  int server_version() const noexcept;
  // Closes the connection now; a statement in flight returns
  // ErrorKind::cancelled (the server being asked to cancel it, as above),
  // later statements fail with a usage error.
  void close() noexcept;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace brindle::pg
