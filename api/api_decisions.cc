// The C++ API's decision values: what tallow_apply computes for each example.
#include "decision_rule.h"
#include "error_values.h"
#include "tallow.hpp"

namespace tallow {

Result<std::vector<double>> decision_values(const ModelFile &model, const ExampleSet &set) {
  std::vector<double> values;
  std::optional<Error> error = guarded([&]() -> std::optional<Error> {
    if (auto failure = check_kernel_type(model.model(), "")) return failure;
    const DecisionRule rule(model.model());
    values.resize(set.size());
    const Document *docs = set.documents();
    for (std::size_t i = 0; i < set.size(); ++i) values[i] = static_cast<double>(rule.decide(docs[i]));
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return values;
}

}  // namespace tallow
