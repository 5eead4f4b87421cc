// The C++ API's matrices: a caller's CSR arrays looked at once, on all
// cores, and used where they lie.
#include <algorithm>
#include <climits>
#include <string>

#include "csr_rows.h"
#include "error_values.h"
#include "parallel.h"
#include "tallow.hpp"
#include "threads.h"

namespace tallow {
namespace {

// Rows in a range of the work on all cores: below this, a thread costs more
// than it saves.
constexpr std::size_t kLeastRows = 4096;

// What one range of rows holds: the first row (of the range) whose columns
// fall outside the matrix, whether every row's columns strictly increase,
// and the highest column + 1.
struct RangeLook {
  std::size_t bad_row = SIZE_MAX;
  bool canonical = true;
  int64_t highest = 0;
};

template <typename Index>
RangeLook look_at_rows(const int64_t *starts, const Index *indices, std::size_t from,
                       std::size_t to, int64_t columns, int32_t *columns_out) {
  RangeLook look;
  for (std::size_t i = from; i < to; ++i) {
    int64_t previous = -1, top = -1;
    bool in_order = true;
    for (int64_t k = starts[i]; k < starts[i + 1]; ++k) {
      const int64_t c = static_cast<int64_t>(indices[k]);
      if (c < 0 || c >= columns) {
        look.bad_row = i;
        return look;
      }
      in_order &= c > previous;
      previous = c;
      top = std::max(top, c);
      if (columns_out != nullptr) columns_out[k] = static_cast<int32_t>(c);
    }
    look.canonical &= in_order;
    look.highest = std::max(look.highest, top + 1);
  }
  return look;
}

template <typename V>
bool all_finite(const V *values, std::size_t count, unsigned threads) {
  const Ranges ranges = split(count, threads, kLeastRows * 16);
  std::vector<char> finite(ranges.workers, 1);
  parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
    bool all = true;
    // Without a branch per value: x - x is 0 for a finite x, NaN otherwise.
    for (std::size_t k = from; k < to; ++k) all &= values[k] - values[k] == 0;
    finite[r] = all;
  });
  return std::find(finite.begin(), finite.end(), 0) == finite.end();
}

}  // namespace

CsrRows::CsrRows() = default;
CsrRows::CsrRows(std::unique_ptr<CsrRowsStorage> s) noexcept : s_(std::move(s)) {}
CsrRows::CsrRows(CsrRows &&) noexcept = default;
CsrRows &CsrRows::operator=(CsrRows &&) noexcept = default;
CsrRows::~CsrRows() = default;

const CsrRowsStorage &CsrRows::storage() const noexcept {
  static const CsrRowsStorage none;
  return s_ ? *s_ : none;
}

std::size_t CsrRows::size() const noexcept { return s_ ? s_->rows : 0; }
bool CsrRows::canonical() const noexcept { return !s_ || s_->canonical; }
bool CsrRows::finite() const noexcept { return !s_ || s_->finite; }
int32_t CsrRows::highest_feature() const noexcept { return s_ ? s_->highest : 0; }
std::size_t CsrRows::nonzeros() const noexcept { return s_ ? s_->nonzeros : 0; }

Result<CsrRows> CsrRows::of(const CsrMatrixView &m, bool for_training, const Options &options) {
  // Feature numbers are int32: column c is feature c + 1.
  if (m.columns > static_cast<std::size_t>(INT32_MAX))
    return invalid_argument_error("a matrix of more columns than feature numbers can name");
  if (m.rows > static_cast<std::size_t>(INT32_MAX))
    return invalid_argument_error("a matrix of more rows than an example set can hold");
  std::unique_ptr<CsrRowsStorage> s;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    s = std::make_unique<CsrRowsStorage>();
    const unsigned threads = thread_count(options.threads);
    const std::size_t n = m.rows;
    const int64_t nnz = static_cast<int64_t>(m.nonzeros);
    s->rows = n;
    s->nonzeros = m.nonzeros;
    s->values = m.data;
    s->values_64 = m.data_64;
    const Ranges ranges = split(n, threads, kLeastRows);

    // indptr: from 0 to the entries, never decreasing.
    if (m.indptr_64) {
      s->starts = static_cast<const int64_t *>(m.indptr);
    } else {
      s->own_starts.resize(n + 1);
      const int32_t *ip = static_cast<const int32_t *>(m.indptr);
      int64_t *out = s->own_starts.data();
      out[0] = ip[0];
      parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned) {
        for (std::size_t i = from; i < to; ++i) out[i + 1] = ip[i + 1];
      });
      s->starts = out;
    }
    const int64_t *starts = s->starts;
    if (starts[0] != 0 || starts[n] != nnz) return invalid_argument_error("indptr does not span the data");
    std::vector<char> decreasing(ranges.workers, 0);
    parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
      for (std::size_t i = from; i < to; ++i) decreasing[r] |= starts[i + 1] < starts[i];
    });
    if (std::find(decreasing.begin(), decreasing.end(), 1) != decreasing.end())
      return invalid_argument_error("indptr is not increasing");

    // The columns: inside the matrix, in order or not; in 32 bits.
    int32_t *columns_out = nullptr;
    if (m.indices_64) {
      s->own_columns.resize(m.nonzeros);
      columns_out = s->own_columns.data();
      s->columns = columns_out;
    } else {
      s->columns = static_cast<const int32_t *>(m.indices);
    }
    std::vector<RangeLook> looks(ranges.workers);
    const int64_t columns = static_cast<int64_t>(m.columns);
    parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
      looks[r] = m.indices_64 ? look_at_rows(starts, static_cast<const int64_t *>(m.indices), from,
                                             to, columns, columns_out)
                              : look_at_rows(starts, static_cast<const int32_t *>(m.indices),
                                             from, to, columns, nullptr);
    });
    for (const RangeLook &look : looks) {
      if (look.bad_row != SIZE_MAX) {
        return invalid_argument_error("row " + std::to_string(look.bad_row) +
                                      " has a column index outside 0 to " +
                                      std::to_string(columns - 1));
      }
      s->canonical &= look.canonical;
      s->highest = std::max(s->highest, static_cast<int32_t>(look.highest));
    }

    s->finite = m.data_64 ? all_finite(static_cast<const double *>(m.data), m.nonzeros, threads)
                          : all_finite(static_cast<const float *>(m.data), m.nonzeros, threads);
    if (for_training && s->canonical) {
      s->norm_sq.resize(n);
      s->with_view(nullptr, [&](const auto &view) { csr_norms(view, s->norm_sq.data(), threads); });
    }
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return CsrRows(std::move(s));
}

}  // namespace tallow
