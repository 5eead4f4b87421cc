// The C++ API's decision values: a model's decision function, and what
// tallow_apply computes with it for each example.
#include "decision_rule.h"
#include "error_values.h"
#include "tallow.hpp"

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

}  // namespace tallow
