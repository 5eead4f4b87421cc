/*
 * Turns a model's count below 1 into a content error that names the input, and otherwise returns
 * nullopt.
 */
#include "model_check.h"

namespace tallow {

std::optional<Error> check_support_vector_count(const Model &model, const std::string &name) {
  if (model.sv_count >= 1) return std::nullopt;
  return content_failure(name, "the number of support vectors plus 1 is " +
                                   std::to_string(model.sv_count) + ", below 1");
}

}  // namespace tallow
