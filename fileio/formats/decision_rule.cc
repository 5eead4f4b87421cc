#include "decision_rule.h"

#include <algorithm>
#include <cmath>

namespace tallow {
namespace {

using ld = long double;

// Below this many features a dense weight vector is always acceptable; above
// it only when the model's own lists are of a similar size (a single large
// feature number must not cost gigabytes).
constexpr std::size_t kAlwaysDense = std::size_t(1) << 20;
constexpr std::size_t kDensePerPair = 8;

ld kernel(const KernelParams &k, const Document &sv, const Document &x) {
  const ld dot = sprod_ssIO(sv.features, x.features);
  switch (k.kernel_type) {
    case kPolynomial:
      return std::pow(static_cast<ld>(k.param_s) * dot + static_cast<ld>(k.param_r),
                      static_cast<ld>(k.param_d));
    case kRadial: {
      const ld distance_sq = static_cast<ld>(sv.norm_sq) - 2.0L * dot + static_cast<ld>(x.norm_sq);
      return std::exp(-static_cast<ld>(k.param_g) * distance_sq);
    }
    case kSigmoid:
      return std::tanh(static_cast<ld>(k.param_s) * dot + static_cast<ld>(k.param_r));
    default:
      return dot;
  }
}

// Strictly increasing feature numbers from 1 up: the order the dot product
// relies on, and the one in which a weight lookup adds the same products in
// the same order.
bool increasing(const FeaturePair *p) {
  int32_t previous = 0;
  for (; p->feature != 0; ++p) {
    if (p->feature <= previous) return false;
    previous = p->feature;
  }
  return true;
}

bool all_finite(const FeaturePair *p) {
  for (; p->feature != 0; ++p) {
    if (!std::isfinite(p->value)) return false;
  }
  return true;
}

}  // namespace

std::optional<Error> check_kernel_type(const Model &model, const std::string &path) {
  const int32_t type = model.kernel.kernel_type;
  if (type >= kLinear && type <= kSigmoid) return std::nullopt;
  return content_failure(path, "unknown kernel type " + std::to_string(type) +
                                   " (known: 0 linear, 1 polynomial, 2 radial, 3 sigmoid)");
}

DecisionRule::DecisionRule(const Model &model) : model_(model) {
  if (model.kernel.kernel_type == kLinear) fold();
}

// A linear model is folded once into one weight per feature, so that an
// example costs time in proportion to its own nonzeros.
//
// With one support vector (what the trainer writes) nothing is lost: the
// weights are that vector's float values, unchanged, and alpha is applied to
// the finished dot product, so every product, every addition and its order
// are those of the sum over support vectors.
//
// With several, folding reassociates: sum_i alpha_i (sum_f v_if x_f) becomes
// sum_f x_f (sum_i alpha_i v_if), each weight summed in support-vector order
// in extended precision. That is the cost of the speed, and it cannot be
// avoided by any single weight vector: the two orders round differently, by
// a few units in the last place of extended precision (far below the 8
// digits that are printed), so only a decision within that distance of zero
// can change side. Inputs where folding would change more than rounding
// (a non-finite alpha or value, where a missing product stops being a zero;
// lists out of order, where the dot product's walk skips pairs) are not
// folded and get the sum term by term.
void DecisionRule::fold() {
  // The count is at least 1 in a model that was checked; 0 support vectors
  // otherwise, never a count that wraps around.
  const int32_t count = model_.sv_count > 1 ? model_.sv_count - 1 : 0;
  std::size_t pairs = 0;
  for (int32_t i = 1; i <= count; ++i) {
    const FeaturePair *list = model_.support_vectors[i]->features;
    if (!increasing(list)) return;
    if (count > 1 && (!std::isfinite(model_.alphas[i]) || !all_finite(list))) return;
    for (const FeaturePair *p = list; p->feature != 0; ++p) ++pairs;
  }

  if (count == 1) {
    // One vector, its features strictly increasing: each weight is its own
    // value, as the sum of its one term (what the trainer writes, and the
    // common case, so its weights are set without the terms). The value is
    // a float, which extended precision holds exactly, so the weights are
    // kept as floats: a quarter of the bytes that the lookups range over.
    const FeaturePair *list = model_.support_vectors[1]->features;
    const std::size_t highest = pairs == 0 ? 0 : static_cast<std::size_t>(list[pairs - 1].feature);
    if (highest < kAlwaysDense || highest / kDensePerPair < pairs) {
      dense_floats_.assign(highest + 1, 0.0f);
      for (const FeaturePair *p = list; p->feature != 0; ++p)
        dense_floats_[static_cast<std::size_t>(p->feature)] = p->value;
      single_ = true;
      alpha_ = static_cast<ld>(model_.alphas[1]);
      folded_ = true;
      return;
    }
  }

  sum_terms(count, pairs);  // its terms are gone before a dense vector is made

  const std::size_t highest =
      sparse_.empty() ? 0 : static_cast<std::size_t>(sparse_.back().feature);
  if (highest < kAlwaysDense || highest / kDensePerPair < pairs) {
    dense_.assign(highest + 1, 0.0L);
    for (const Weight &w : sparse_) dense_[static_cast<std::size_t>(w.feature)] = w.value;
    sparse_.clear();
    sparse_.shrink_to_fit();
  }
  single_ = count == 1;
  alpha_ = single_ ? static_cast<ld>(model_.alphas[1]) : 1.0L;
  folded_ = true;
}

// The sparse weights: every support vector's terms, sorted by feature and
// summed per feature.
void DecisionRule::sum_terms(int32_t count, std::size_t pairs) {
  std::vector<Weight> terms;
  terms.reserve(pairs);
  for (int32_t i = 1; i <= count; ++i) {
    const ld alpha = count == 1 ? 1.0L : static_cast<ld>(model_.alphas[i]);
    for (const FeaturePair *p = model_.support_vectors[i]->features; p->feature != 0; ++p) {
      terms.push_back(
          {p->feature, count == 1 ? static_cast<ld>(p->value) : alpha * static_cast<ld>(p->value)});
    }
  }
  // Stable, so that each feature's terms stay in support-vector order. One
  // vector's terms are in order already: its list was checked to increase.
  if (count > 1) {
    std::stable_sort(terms.begin(), terms.end(),
                     [](const Weight &a, const Weight &b) { return a.feature < b.feature; });
  }
  for (const Weight &t : terms) {
    if (!sparse_.empty() && sparse_.back().feature == t.feature) {
      sparse_.back().value += t.value;
    } else {
      sparse_.push_back(t);
    }
  }
}

namespace {

// The folded weights times an example's list, where its own list lets the
// weights stand in for the support vectors: out of order, or with a value
// that is not finite (which times a missing weight's zero is no zero), it
// falls back to the sum term by term, which the callers learn through
// `plain`. weight_of(f), asked in increasing f, points at weight f (in
// extended precision or a float) or is null where the model has none.
template <typename WeightOf>
ld folded_dot(const FeaturePair *x, bool &plain, WeightOf weight_of) {
  ld sum = 0.0L;
  int32_t previous = 0;
  for (; x->feature != 0; ++x) {
    const int32_t f = x->feature;
    if (f <= previous || !std::isfinite(x->value)) {
      plain = false;
      return 0.0L;
    }
    previous = f;
    if (const auto *w = weight_of(f)) sum += static_cast<ld>(*w) * static_cast<ld>(x->value);
  }
  return sum;
}

}  // namespace

long double DecisionRule::dense_dot(const FeaturePair *x, bool &plain) const {
  if (!dense_floats_.empty()) {
    return folded_dot(x, plain, [this](int32_t f) {
      return static_cast<std::size_t>(f) < dense_floats_.size()
                 ? &dense_floats_[static_cast<std::size_t>(f)]
                 : nullptr;
    });
  }
  return folded_dot(x, plain, [this](int32_t f) {
    return static_cast<std::size_t>(f) < dense_.size() ? &dense_[static_cast<std::size_t>(f)]
                                                       : nullptr;
  });
}

long double DecisionRule::sparse_dot(const FeaturePair *x, bool &plain) const {
  const Weight *w = sparse_.data();
  const Weight *end = w + sparse_.size();
  return folded_dot(x, plain, [&w, end](int32_t f) -> const ld * {
    while (w != end && w->feature < f) ++w;
    return w != end && w->feature == f ? &w->value : nullptr;
  });
}

long double DecisionRule::decide(const Document &x) const {
  if (!folded_) return by_support_vectors(x);
  bool plain = true;
  const ld dot = sparse_.empty() ? dense_dot(x.features, plain) : sparse_dot(x.features, plain);
  if (!plain) return by_support_vectors(x);
  // 0 + term, as the sum over support vectors starts, so a -0 term gives +0.
  const ld sum = 0.0L + (single_ ? alpha_ * dot : dot);
  return sum - static_cast<ld>(model_.b);
}

long double DecisionRule::by_support_vectors(const Document &x) const {
  ld sum = 0.0L;
  for (int32_t i = 1; i < model_.sv_count; ++i) {
    sum += static_cast<ld>(model_.alphas[i]) * kernel(model_.kernel, *model_.support_vectors[i], x);
  }
  return sum - static_cast<ld>(model_.b);
}

}  // namespace tallow
