// The perceptron: the radius of the data, the training passes and the error
// count. The weight list is dense (weight f at position f - 1) and looked up
// by position, so a pass costs time in proportion to the nonzeros, with every
// decision, weight and bias exactly as walking the example's list against
// the weight list in extended precision gives them. A decision is taken from
// a double-precision estimate of the product where the estimate's error
// bound shows it cannot differ, and from the extended-precision chain where
// it could.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace tallow {

struct TrainingSet {
  const Document *docs;
  const double *labels;
  int32_t count;
};

// The largest Euclidean norm of any example, computed afresh from its list.
double data_radius(const TrainingSet &set);

class Perceptron {
 public:
  // Where training keeps the weights: in the list itself (kList), in a
  // packed copy with weight f at f - 1 (kPacked), or in a packed array of
  // only the features that occur (kSlotted). The list gets the weights back
  // at the end of train.
  enum Layout { kList, kPacked, kSlotted };
  // The bytes a packed layout may always take; beyond that, one sixteenth
  // of the example set's size.
  static constexpr std::size_t kLeastRoom = std::size_t(32) << 20;

  // weights: the dense list (1, w1), ..., (highest, w_highest) and its
  // terminator, trained in place. Everything training needs is allocated
  // here, none of it later.
  Perceptron(const TrainingSet &set, FeaturePair *weights, int32_t highest, double radius,
             std::size_t least_room = kLeastRoom);
  Perceptron(const Perceptron &) = delete;
  Perceptron &operator=(const Perceptron &) = delete;
  ~Perceptron();

  // Runs `passes` passes over the examples in file order; the weight list
  // holds the weights afterwards.
  void train(int32_t passes);
  // Number of examples that the current rule misclassifies.
  int32_t errors() const;

  double bias() const { return b_; }
  // Updates made so far (a pass that makes none leaves the rule as it is).
  int64_t updates() const { return updates_; }
  Layout layout() const { return layout_; }

 private:
  bool mistake(int32_t i) const;
  void update(int32_t i);
  long double dot_walk(const FeaturePair *x) const;
  void update_walk(const FeaturePair *x, double y);
  // Weight f, wherever the layout keeps it.
  float &weight(int32_t f) const;
  // fn(w) with w[k] the weight of the k-th pair of plain list i.
  template <typename Fn>
  auto with_weights(int32_t i, Fn fn) const;
  void make_slots(std::size_t words, std::size_t plain_pairs);
  uint32_t slot_of(int32_t f) const;
  // fn(f, slot) for every feature that occurs, in increasing order.
  template <typename Fn>
  void for_each_used(Fn fn) const;

  TrainingSet set_;
  int32_t highest_;
  double radius_;
  double b_ = 0.0;
  int64_t updates_ = 0;
  FeaturePair *list_;

  // kSlotted keeps the features that occur in increasing order, with the
  // slot of every pair of the plain lists in slots_ (list i's from
  // first_slot_[i]) and slot_of for the others.
  Layout layout_ = kList;
  float *compact_ = nullptr;
  uint64_t *used_ = nullptr;   // bit f: feature f occurs
  uint32_t *rank_ = nullptr;   // features that occur below bit 0 of each word
  int32_t *slots_ = nullptr;
  std::size_t *first_slot_ = nullptr;

  // How example i is classified: kWalk unless its list is plain (strictly
  // increasing within 1..highest); a plain list with a finite label other
  // than 0 is first classified from an estimate (kPlainUp for y > 0,
  // kPlainDown for y < 0).
  enum : unsigned char { kWalk, kPlain, kPlainUp, kPlainDown };
  unsigned char *kind_;
  int32_t *length_;  // pairs in list i, when it is plain
  double *spread_;   // see spread_per_weight, when list i is plain
  // No |weight| is larger; a NaN weight is left out, since it makes any
  // estimate that meets it NaN.
  float largest_weight_ = 0.0f;
};

}  // namespace tallow
