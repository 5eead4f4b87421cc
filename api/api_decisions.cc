// The C++ API's decision values: a model's decision function, and what
// tallow_apply computes with it for each example.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "csr_rows.h"
#include "decision_rule.h"
#include "error_values.h"
#include "parallel.h"
#include "row_products.h"
#include "tallow.hpp"
#include "threads.h"

namespace tallow {

struct DecisionRuleState {
  explicit DecisionRuleState(const Model &model) : rule(model) {}
  DecisionRule rule;
};

DecisionFunction::DecisionFunction(std::unique_ptr<DecisionRuleState> rule) noexcept
    : rule_(std::move(rule)) {}
DecisionFunction::DecisionFunction(DecisionFunction &&) noexcept = default;
DecisionFunction &DecisionFunction::operator=(DecisionFunction &&) noexcept = default;
DecisionFunction::~DecisionFunction() = default;

Result<DecisionFunction> DecisionFunction::of(const ModelFile &model, const std::string &name) {
  std::unique_ptr<DecisionRuleState> rule;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    if (auto failure = check_kernel_type(model.model(), name)) return failure;
    rule = std::make_unique<DecisionRuleState>(model.model());
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return DecisionFunction(std::move(rule));
}

long double DecisionFunction::operator()(const Document &example) const {
  return rule_->rule.decide(example);
}

Result<std::vector<double>> decision_values(const ModelFile &model, const ExampleSet &set) {
  Result<DecisionFunction> decide = DecisionFunction::of(model);
  if (!decide) return std::move(decide).error();
  std::vector<double> values;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    values.resize(set.size());
    const Document *docs = set.documents();
    for (std::size_t i = 0; i < set.size(); ++i)
      values[i] = static_cast<double>((*decide)(docs[i]));
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return values;
}

namespace {

// Rows in a range of the work on all cores.
constexpr std::size_t kLeastRows = 1024;
// Parts of a caller's matrix per thread (see decision_values below).
constexpr unsigned kPartsPerThread = 16;

// The decision value of rows [from, to): each row's entries are put in a
// list of the worker's own, reused from row to row, which the rule walks as
// it walks an example's list.
template <typename V>
void decide_rows(const DecisionFunction &decide, const CsrRowsView<V> &rows, bool norms,
                 std::size_t from, std::size_t to, double *values) {
  std::vector<FeaturePair> list;
  Document x{};
  x.index = -1;
  x.cost = 1.0;
  for (std::size_t i = from; i < to; ++i) {
    const int32_t m = row_length(rows, i);
    const std::size_t need = static_cast<std::size_t>(m) + 1;
    if (list.size() < need) list.resize(need);
    const int32_t *columns = rows.columns + rows.starts[i];
    const V *v = values_of(rows, i);
    for (int32_t k = 0; k < m; ++k) list[k] = FeaturePair{columns[k] + 1, value_at(v, k)};
    list[m] = FeaturePair{0, 0.0f};
    x.features = list.data();
    // Only a radial kernel reads the example's norm.
    x.norm_sq = norms ? static_cast<double>(sprod_ssIO(x.features, x.features)) : 0.0;
    values[i] = static_cast<double>(decide(x));
  }
}

}  // namespace

Status decision_values(const ModelFile &model, const CsrRows &rows, double *values,
                       const Options &options) {
  Result<DecisionFunction> decide = DecisionFunction::of(model);
  if (!decide) return std::move(decide).error();
  const CsrRowsStorage &s = rows.storage();
  const bool norms = model.model().kernel.kernel_type == kRadial;
  const Ranges ranges = split(s.rows, thread_count(options.threads), kLeastRows);
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    const bool done = s.with_view(nullptr, [&](const auto &view) {
      return parallel_for(ranges, [&](std::size_t from, std::size_t to, unsigned) {
        decide_rows(*decide, view, norms, from, to, values);
      });
    });
    // A worker ends early only where its list can't be had.
    if (!done) return out_of_memory_error();
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return Done{};
}

namespace {

// The entries of row i of a caller's matrix: looked at (their columns inside
// the matrix, in order, their values finite as stored) and decided, by the
// folded weights where they can, else through a list of the worker's own.
// Float weights (the trainer's rule) are looked up in the same walk that
// looks at the entries, which leaves the products in a buffer of the
// worker's own for the sum.
template <typename Start, typename Index, typename Value>
struct MatrixWalk {
  const DecisionRule &rule;
  const Start *starts;
  const Index *indices;
  const Value *data;
  int64_t columns;
  bool norms;
  FloatWeights weights;
  const Index *indices_end;  // the end of the entries of the walk's rows
  std::vector<FeaturePair> list;
  std::vector<double> products;
  MatrixEntries seen;
  bool outside = false;

  // Rows [from, to) into values; the first row with a column outside the
  // matrix ends the walk and is returned (else SIZE_MAX).
  std::size_t decide_range(std::size_t from, std::size_t to, double *values) {
    outside = false;
    std::size_t i = from;
    if (weights.w != nullptr) {
      for (; i + kSideBySide <= to; i += kSideBySide) {
        const std::size_t bad = decide_side_by_side(i, values);
        if (bad != SIZE_MAX) return bad;
      }
      for (; i < to; ++i) {
        if (!decide_weighted(i, values[i])) return i;
      }
      return SIZE_MAX;
    }
    for (; i < to; ++i) {
      values[i] = decide(i);
      if (outside) return i;
    }
    return SIZE_MAX;
  }

  // Rows are decided four at a time where each is at most kSlot long: each
  // row's products in a slot of its own, padded with +0 to the longest of
  // the four (which leaves a sum as it is), and the four sums formed side by
  // side, so that the additions of one overlap those of the others. Longer
  // rows go one at a time, kSlot products at once.
  static constexpr std::size_t kSideBySide = 4;
  static constexpr int64_t kSlot = 1024;

  std::size_t decide_side_by_side(std::size_t i, double *values) {
    int64_t b[kSideBySide], m[kSideBySide], longest = 0;
    for (std::size_t j = 0; j < kSideBySide; ++j) {
      b[j] = static_cast<int64_t>(starts[i + j]);
      m[j] = static_cast<int64_t>(starts[i + j + 1]) - b[j];
      longest = m[j] > longest ? m[j] : longest;
    }
    if (longest > kSlot) {
      for (std::size_t j = 0; j < kSideBySide; ++j)
        if (!decide_weighted(i + j, values[i + j])) return i + j;
      return SIZE_MAX;
    }
    const std::size_t stride = static_cast<std::size_t>(longest);
    if (products.size() < kSideBySide * stride) products.resize(kSideBySide * kSlot);
    bool plain[kSideBySide];
    const double *slots[kSideBySide];
    for (std::size_t j = 0; j < kSideBySide; ++j) {
      double *slot = products.data() + j * stride;
      const RowLook look = products_of(b[j], m[j], slot);
      seen.finite &= look.finite;
      seen.canonical &= look.in_order;
      if (!look.inside) return i + j;
      plain[j] = look.in_order && look.float_finite;
      std::fill(slot + m[j], slot + longest, 0.0);
      slots[j] = slot;
    }
    long double sums[kSideBySide];
    sums_side_by_side(slots, longest, sums);
    for (std::size_t j = 0; j < kSideBySide; ++j) {
      values[i + j] = plain[j] ? static_cast<double>(rule.finish(sums[j]))
                               : by_list(indices + b[j], data + b[j], m[j]);
    }
    return SIZE_MAX;
  }

  // The look at m entries from entry b, and their products.
  RowLook products_of(int64_t b, int64_t m, double *out) const {
    if constexpr (std::is_same_v<Index, int32_t>) {
      return row_products(indices + b, data + b, m, columns, weights, out, indices_end);
    } else {
      return row_products(indices + b, data + b, m, columns, weights, out);
    }
  }

  // Row i alone with the float weights; false where a column is outside.
  bool decide_weighted(std::size_t i, double &value) {
    const int64_t b = static_cast<int64_t>(starts[i]), m = static_cast<int64_t>(starts[i + 1]) - b;
    if (products.size() < static_cast<std::size_t>(kSlot)) products.resize(kSideBySide * kSlot);
    RowLook all;
    long double sum = 0.0L;
    for (int64_t k = 0; k < m; k += kSlot) {
      const int64_t n = m - k < kSlot ? m - k : kSlot;
      const RowLook look = products_of(b + k, n, products.data());
      all.inside &= look.inside;
      all.in_order &= look.in_order && (k == 0 || static_cast<int64_t>(indices[b + k]) >
                                                      static_cast<int64_t>(indices[b + k - 1]));
      all.finite &= look.finite;
      all.float_finite &= look.float_finite;
      sum = sum_in_order(sum, products.data(), n);
    }
    seen.finite &= all.finite;
    seen.canonical &= all.in_order;
    if (!all.inside) return false;
    value = all.in_order && all.float_finite ? static_cast<double>(rule.finish(sum))
                                             : by_list(indices + b, data + b, m);
    return true;
  }

  // Row i without float weights.
  double decide(std::size_t i) {
    const int64_t b = static_cast<int64_t>(starts[i]), e = static_cast<int64_t>(starts[i + 1]);
    const Index *c = indices + b;
    const Value *v = data + b;
    const int64_t m = e - b;
    int64_t previous = -1;
    bool finite = true, in_order = true, inside = true;
    for (int64_t k = 0; k < m; ++k) {
      const int64_t column = static_cast<int64_t>(c[k]);
      inside &= (column >= 0) & (column < columns);
      in_order &= column > previous;
      previous = column;
      finite &= v[k] - v[k] == 0;  // x - x is NaN where x is not finite
    }
    seen.finite &= finite;
    seen.canonical &= in_order;
    if (!inside) {
      outside = true;
      return 0.0;
    }
    long double value;
    if (rule.decide_row(c, v, m, value)) return static_cast<double>(value);
    return by_list(c, v, m);
  }

  double by_list(const Index *c, const Value *v, int64_t m) {
    const std::size_t need = static_cast<std::size_t>(m) + 1;
    if (list.size() < need) list.resize(need);
    for (int64_t k = 0; k < m; ++k)
      list[static_cast<std::size_t>(k)] =
          FeaturePair{static_cast<int32_t>(c[k]) + 1, static_cast<float>(v[k])};
    list[static_cast<std::size_t>(m)] = FeaturePair{0, 0.0f};
    Document x{};
    x.index = -1;
    x.cost = 1.0;
    x.features = list.data();
    x.norm_sq = norms ? static_cast<double>(sprod_ssIO(x.features, x.features)) : 0.0;
    return static_cast<double>(rule.decide(x));
  }
};

// fn(starts, indices, data) with the arrays in their own types.
template <typename Fn>
auto with_arrays(const CsrMatrixView &m, Fn fn) {
  auto with_data = [&](const auto *starts, const auto *indices) {
    return m.data_64 ? fn(starts, indices, static_cast<const double *>(m.data))
                     : fn(starts, indices, static_cast<const float *>(m.data));
  };
  auto with_indices = [&](const auto *starts) {
    return m.indices_64 ? with_data(starts, static_cast<const int64_t *>(m.indices))
                        : with_data(starts, static_cast<const int32_t *>(m.indices));
  };
  return m.indptr_64 ? with_indices(static_cast<const int64_t *>(m.indptr))
                     : with_indices(static_cast<const int32_t *>(m.indptr));
}

}  // namespace

Result<MatrixEntries> decision_values(const ModelFile &model, const CsrMatrixView &m,
                                      double *values, const Options &options) {
  if (auto failure = check_kernel_type(model.model(), "")) return std::move(*failure);
  if (m.columns > static_cast<std::size_t>(INT32_MAX))
    return invalid_argument_error("a matrix of more columns than feature numbers can name");
  const unsigned threads = thread_count(options.threads);
  // The rows in parts, several per thread, each thread taking the next part
  // as it ends one: a thread held up (by other work on the machine) leaves
  // the parts it has not begun to the others.
  const Ranges parts = split(m.rows, threads * kPartsPerThread, kLeastRows);
  const unsigned workers = parts.workers < threads ? parts.workers : threads;
  const int64_t nnz = static_cast<int64_t>(m.nonzeros);
  Result<MatrixEntries> out = MatrixEntries{};
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    const DecisionRule rule(model.model());
    FloatWeights weights;
    weights.w = rule.float_weights(weights.size);
    return with_arrays(
        m, [&](const auto *starts, const auto *indices, const auto *data) -> std::optional<Error> {
          // indptr from 0 to the entries, never decreasing, before any entry is read.
          if (starts[0] != 0 || static_cast<int64_t>(starts[m.rows]) != nnz)
            return invalid_argument_error("indptr does not span the data");
          using Walk = MatrixWalk<std::remove_cv_t<std::remove_pointer_t<decltype(starts)>>,
                                  std::remove_cv_t<std::remove_pointer_t<decltype(indices)>>,
                                  std::remove_cv_t<std::remove_pointer_t<decltype(data)>>>;
          std::vector<char> falls(parts.workers, 0);
          std::vector<std::size_t> outside(parts.workers, SIZE_MAX);
          std::vector<MatrixEntries> seen(workers);
          std::atomic<unsigned> next{0};
          const bool done = run_workers(workers, [&](unsigned r) {
            Walk walk{rule,
                      starts,
                      indices,
                      data,
                      static_cast<int64_t>(m.columns),
                      model.model().kernel.kernel_type == kRadial,
                      weights,
                      nullptr,
                      {},
                      {},
                      {},
                      false};
            for (unsigned p; (p = next.fetch_add(1, std::memory_order_relaxed)) < parts.workers;) {
              const std::size_t from = parts.begin(p), to = parts.end(p);
              // The part of indptr a part's rows take is looked at before
              // their entries are read. Where it leaves 0 to nonzeros,
              // indptr falls somewhere, as it starts at 0 and ends there.
              bool f = starts[from] < 0 || static_cast<int64_t>(starts[to]) > nnz;
              for (std::size_t i = from; i < to; ++i) f |= starts[i + 1] < starts[i];
              falls[p] = f;
              if (f) continue;
              walk.indices_end = indices + starts[to];
              outside[p] = walk.decide_range(from, to, values);
            }
            seen[r] = walk.seen;
          });
          for (char f : falls)
            if (f) return invalid_argument_error("indptr is not increasing");
          // A worker ends early only where its list can't be had.
          if (!done) return out_of_memory_error();
          for (std::size_t first : outside) {
            if (first != SIZE_MAX) {
              return invalid_argument_error("row " + std::to_string(first) +
                                            " has a column index outside 0 to " +
                                            std::to_string(static_cast<int64_t>(m.columns) - 1));
            }
          }
          MatrixEntries all;
          for (const MatrixEntries &one : seen) {
            all.finite &= one.finite;
            all.canonical &= one.canonical;
          }
          out = all;
          return std::nullopt;
        });
  });
  if (error) return std::move(*error);
  return out;
}

}  // namespace tallow
