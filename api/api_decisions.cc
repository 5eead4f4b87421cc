// The C++ API's decision values: a model's decision function, and what
// tallow_apply computes with it for each example.
#include <vector>

#include "csr_rows.h"
#include "decision_rule.h"
#include "error_values.h"
#include "parallel.h"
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

}  // namespace tallow
