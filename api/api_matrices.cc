// The C++ API's matrices: a caller's CSR arrays looked at once, on all
// cores, and used where they lie.
#include <algorithm>
#include <climits>
#include <string>

#include "csr_rows.h"
#include "error_values.h"
#include "example_rows.h"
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
// the highest column + 1, and whether every value is finite.
struct RangeLook {
  std::size_t bad_row = SIZE_MAX;
  bool canonical = true;
  bool finite = true;
  int64_t highest = 0;
};

// One look at every entry of rows [from, to): the columns (copied into
// columns_out where it is given), the values, and each row's norm into
// norm_sq where it is given (of use only where the rows are canonical).
template <typename Index, typename Value>
RangeLook look_at_rows(const int64_t *starts, const Index *indices, const Value *values,
                       std::size_t from, std::size_t to, int64_t columns, int32_t *columns_out,
                       double *norm_sq) {
  RangeLook look;
  for (std::size_t i = from; i < to; ++i) {
    int64_t previous = -1, top = -1;
    bool in_order = true, finite = true;
    long double squares = 0.0L;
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
      finite &= values[k] - values[k] == 0;  // x - x is NaN where x is not finite
      if (norm_sq != nullptr) {
        // As self_product sums a CSR row (example_rows.h).
        const long double v = value_at(values + k, 0);
        squares += v * v;
      }
    }
    if (norm_sq != nullptr) norm_sq[i] = static_cast<double>(squares);
    look.canonical &= in_order;
    look.finite &= finite;
    look.highest = std::max(look.highest, top + 1);
  }
  return look;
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
    if (starts[0] != 0 || starts[n] != nnz)
      return invalid_argument_error("indptr does not span the data");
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
    if (for_training) s->norm_sq.resize(n);
    double *norm_sq = for_training ? s->norm_sq.data() : nullptr;
    std::vector<RangeLook> looks(ranges.workers);
    const int64_t columns = static_cast<int64_t>(m.columns);
    auto look_all = [&](const auto *values) {
      parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned r) {
        looks[r] = m.indices_64 ? look_at_rows(starts, static_cast<const int64_t *>(m.indices),
                                               values, from, to, columns, columns_out, norm_sq)
                                : look_at_rows(starts, static_cast<const int32_t *>(m.indices),
                                               values, from, to, columns, nullptr, norm_sq);
      });
    };
    if (m.data_64) {
      look_all(static_cast<const double *>(m.data));
    } else {
      look_all(static_cast<const float *>(m.data));
    }
    for (const RangeLook &look : looks) {
      if (look.bad_row != SIZE_MAX) {
        return invalid_argument_error("row " + std::to_string(look.bad_row) +
                                      " has a column index outside 0 to " +
                                      std::to_string(columns - 1));
      }
      s->canonical &= look.canonical;
      s->finite &= look.finite;
      s->highest = std::max(s->highest, static_cast<int32_t>(look.highest));
    }

    // Norms of rows out of order are of no use: training refuses them.
    if (!s->canonical) s->norm_sq.clear();
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return CsrRows(std::move(s));
}

}  // namespace tallow
