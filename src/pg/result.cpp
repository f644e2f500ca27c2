// Results held in memory, and typed access to their rows.
#include <brindle/pg.hpp>

#include <libpq-fe.h>

#include <limits>

namespace brindle::pg {

Result::Result() noexcept = default;

// Takes ownership of `native`: the destructor clears it, so the caller must not call PQclear on it
// afterwards.
Result::Result(pg_result* native, std::uint64_t affected_rows) noexcept
    : res_(native), affected_rows_(affected_rows) {
  describe_columns();
}

// The column names view memory the libpq result owns, which moves with it.
Result::Result(Result&& other) noexcept
    : res_(std::exchange(other.res_, nullptr)),
      affected_rows_(other.affected_rows_),
      rows_(std::exchange(other.rows_, 0)),
      columns_(std::move(other.columns_)) {
  // The standard leaves a moved-from vector's contents unspecified, so this makes sure `other`
  // keeps no names viewing memory it no longer owns.
  other.columns_.clear();
}

Result& Result::operator=(Result&& other) noexcept {
  // Moving a result onto itself must do nothing, since the PQclear below would otherwise free the
  // very result being kept.
  if (this != &other) {
    if (res_ != nullptr) PQclear(res_);
    res_ = std::exchange(other.res_, nullptr);
    affected_rows_ = other.affected_rows_;
    rows_ = std::exchange(other.rows_, 0);
    columns_ = std::move(other.columns_);
    other.columns_.clear();
  }
  return *this;
}

std::optional<Result> Result::copy() const {
  if (res_ == nullptr) return Result();
  pg_result* copied = PQcopyResult(res_, PG_COPYRES_ATTRS | PG_COPYRES_TUPLES);
  if (copied == nullptr) return std::nullopt;
  // The constructor describes the columns afresh, so the copy's names view its own memory and stay
  // valid after the source is gone.
  return Result(copied, affected_rows_);
}

// Caches the row count and column details. Without a libpq result both counts are 0, so the loops
// here and in data_bytes() never pass a null result to libpq.
void Result::describe_columns() {
  columns_.clear();
  rows_ = res_ == nullptr ? 0 : PQntuples(res_);
  const int n = res_ == nullptr ? 0 : PQnfields(res_);
  columns_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = PQfname(res_, i);
    columns_.push_back({name != nullptr ? std::string_view(name) : std::string_view(), PQftype(res_, i),
                        PQfformat(res_, i) == 1});
  }
}

Result::~Result() {
  if (res_ != nullptr) PQclear(res_);
}

std::string_view Result::command_tag() const noexcept {
  const char* tag = res_ != nullptr ? PQcmdStatus(res_) : nullptr;
  // The tag, such as "UPDATE 3", is a view into the libpq result and must not outlive it.
  return tag != nullptr ? std::string_view(tag) : std::string_view();
}

std::size_t Result::size() const noexcept { return static_cast<std::size_t>(rows_); }

// Adds up the lengths of the values alone, without libpq's own overhead; a NULL adds 0. Two rows
// of a 4-byte integer and a 5-byte text give 2 * (4 + 5) = 18.
std::size_t Result::data_bytes() const noexcept {
  std::size_t bytes = 0;
  for (int row = 0; row < rows_; ++row)
    for (int column = 0; column < columns(); ++column)
      bytes += static_cast<std::size_t>(PQgetlength(res_, row, column));
  return bytes;
}

int Result::columns() const noexcept { return static_cast<int>(columns_.size()); }

std::string_view Result::column_name(int position) const noexcept {
  if (position < 0 || position >= columns()) return {};
  return columns_[static_cast<std::size_t>(position)].name;
}

Oid Result::column_type(int position) const noexcept {
  if (position < 0 || position >= columns()) return oid::unknown;
  return columns_[static_cast<std::size_t>(position)].type;
}

std::optional<int> Result::find_column(std::string_view name) const noexcept {
  // PQfnumber folds unquoted names to lower case; column names compare exactly here.
  const int n = columns();
  // The first match wins: if two columns are both named "id", the later one can be reached only by
  // position.
  for (int i = 0; i < n; ++i)
    if (columns_[static_cast<std::size_t>(i)].name == name) return i;
  return std::nullopt;
}

bool Result::is_null(int row, int column) const noexcept { return PQgetisnull(res_, row, column) != 0; }

// Does no range check of its own; Row::field() checks row and column before calling. The view
// borrows from the libpq result.
std::string_view Result::value(int row, int column) const noexcept {
  return {PQgetvalue(res_, row, column), static_cast<std::size_t>(PQgetlength(res_, row, column))};
}

std::expected<Row::Field, Error> Row::field(std::string_view column) const {
  const auto pos = result_->find_column(column);
  if (!pos) {
    ErrorFields f;
    f.message = "result has no column \"" + std::string(column) + "\"";
    f.column = std::string(column);
    return std::unexpected(Error(ErrorKind::decoding, std::move(f)));
  }
  return field(*pos);
}

std::expected<Row::Field, Error> Row::field(int position) const {
  // Both indexes are checked here, before is_null() and value() hand them to libpq. With 3
  // columns, positions 0 to 2 pass.
  if (position < 0 || position >= result_->columns() || index_ < 0 ||
      static_cast<std::size_t>(index_) >= result_->size()) {
    return std::unexpected(Error(ErrorKind::decoding, "result has no column at position " +
                                                          std::to_string(position) + " in row " +
                                                          std::to_string(index_)));
  }
  const Result::ColumnInfo& c = result_->columns_[static_cast<std::size_t>(position)];
  // Field carries no format flag, so a text-format value is refused here rather than passed on as
  // if it were binary.
  if (!c.binary) {
    return std::unexpected(
        Error(ErrorKind::decoding, "column \"" + std::string(c.name) + "\" is not in binary format"));
  }
  // A NULL and an empty string both have length 0; the separate null flag tells them apart.
  return Field{position, c.type, result_->is_null(index_, position), result_->value(index_, position)};
}

Error Row::null_error(const Field& f) const {
  ErrorFields e;
  e.column = std::string(result_->column_name(f.position));
  // Reads e.column, so that must be set first.
  e.message = "column \"" + e.column + "\" is NULL where a value is required";
  return Error(ErrorKind::decoding, std::move(e));
}

// Keeps the error's kind and other fields, and puts the column in front: "bad length" on column
// "id" becomes column "id": bad length.
Error Row::annotate(Error err, const Field& f) const {
  ErrorFields e = err.fields();
  e.column = std::string(result_->column_name(f.position));
  e.message = "column \"" + e.column + "\": " + e.message;
  return Error(err.kind(), std::move(e));
}

}  // namespace brindle::pg
