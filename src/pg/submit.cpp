#include "pg/submit.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace brindle::pg::detail {

namespace {

// Statements with up to this many parameters bind them from stack arrays.
constexpr std::size_t stack_params = 32;
// Statement texts shorter than this are NUL-terminated in a stack buffer.
constexpr std::size_t stack_sql = 1024;

// Up to N elements on the stack, more on the heap.
template <class T, std::size_t N>
class SmallArray {
 public:
  explicit SmallArray(std::size_t n) : data_(n <= N ? stack_ : (heap_ = std::make_unique<T[]>(n)).get()) {}
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  T* data() noexcept { return data_; }

 private:
  T stack_[N];
  std::unique_ptr<T[]> heap_;
  T* data_;
};

// A statement text NUL-terminated for libpq; short ones stay on the stack.
class CString {
 public:
  explicit CString(std::string_view s) {
    if (s.size() < stack_sql) {
      std::memcpy(stack_, s.data(), s.size());
      stack_[s.size()] = '\0';
      ptr_ = stack_;
    } else {
      heap_.assign(s);
      ptr_ = heap_.c_str();
    }
  }
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;
  const char* get() const noexcept { return ptr_; }

 private:
  char stack_[stack_sql];
  std::string heap_;
  const char* ptr_;
};

// The parameters as libpq's four parallel arrays, all binary.
class Bound {
 public:
  explicit Bound(Params params) : n_(params.size()), types_(n_), values_(n_), lengths_(n_), formats_(n_) {
    for (std::size_t i = 0; i < n_; ++i) {
      types_[i] = params[i].type();
      values_[i] = params[i].data();
      lengths_[i] = params[i].length();
      formats_[i] = 1;
    }
  }
  int count() const noexcept { return static_cast<int>(n_); }
  const Oid* types() noexcept { return types_.data(); }
  const char* const* values() noexcept { return values_.data(); }
  const int* lengths() noexcept { return lengths_.data(); }
  const int* formats() noexcept { return formats_.data(); }

 private:
  std::size_t n_;
  SmallArray<Oid, stack_params> types_;
  SmallArray<const char*, stack_params> values_;
  SmallArray<int, stack_params> lengths_;
  SmallArray<int, stack_params> formats_;
};

}  // namespace

bool submit(PGconn* conn, std::string_view sql, Params params) {
  Bound b(params);
  return PQsendQueryParams(conn, CString(sql).get(), b.count(), b.types(), b.values(), b.lengths(),
                           b.formats(), 1) == 1;
}

bool submit_prepare(PGconn* conn, const char* name, std::string_view sql, Params params) {
  Bound b(params);
  return PQsendPrepare(conn, name, CString(sql).get(), b.count(), b.types()) == 1;
}

bool submit_prepared(PGconn* conn, const char* name, Params params) {
  Bound b(params);
  return PQsendQueryPrepared(conn, name, b.count(), b.values(), b.lengths(), b.formats(), 1) == 1;
}

}  // namespace brindle::pg::detail
