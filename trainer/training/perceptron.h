// The perceptron: the radius of the data, the training passes and the error
// count. The weight list is dense (weight f at position f - 1) and looked up
// by position, so a pass costs time in proportion to the nonzeros, with every
// decision, weight and bias exactly as walking the example's list against
// the weight list in extended precision gives them. A decision is taken from
// a double-precision estimate of the product where the estimate's error
// bound shows it cannot differ, and from the extended-precision chain where
// it could. The work that looks at every example without training (the
// set-up, the radius and the error count) runs on several threads, with the
// same results on any number of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "example_rows.h"
#include "parallel.h"
#include "product_estimate.h"
#include "records.h"
#include "worker_thread.h"

namespace tallow {

// norm_sq[i] of every row of `set` (whose own norm_sq is not read), on
// `threads` threads (0: default_threads()).
template <typename Value>
void csr_norms(const CsrRowsView<Value> &set, double *norm_sq, unsigned threads = 0);

// The largest Euclidean norm of any example, computed afresh from its list,
// on `threads` threads (0: default_threads()).
template <typename Rows>
double data_radius(const Rows &set, unsigned threads = 0);

// The same radius for a set whose norm_sq are its lists' products with
// themselves rounded to double, as every reader and ExampleSet make them:
// only the lists whose rounded norm is the largest are summed afresh.
template <typename Rows>
double data_radius_from_norms(const Rows &set, unsigned threads = 0);

// Rows: ExampleRecordsView, CsrRowsView<float> or CsrRowsView<double>; the
// same examples train to the same weights, bias and error count in any.
// What the perceptron of either form of examples shares.
struct PerceptronLayouts {
  // Where training keeps the weights: in the list itself (kList), in a
  // packed copy with weight f at f - 1 (kPacked), or in a packed array of
  // only the features that occur (kSlotted). The list gets the weights back
  // at the end of train.
  enum Layout { kList, kPacked, kSlotted };
  // The bytes a packed layout may always take; beyond that, one sixteenth
  // of the example set's size.
  static constexpr std::size_t kLeastRoom = std::size_t(32) << 20;
  // A set of double values (CsrRowsView<double>) has the values of its
  // first rows rounded to float once, in the set-up, up to a number of
  // floats given to the perceptron, or rounded_share(...) of them where that
  // is kRoundedShare: a pass then streams 8 bytes per value of those rows
  // instead of 12, for 4 bytes per value kept. Where that room can't be had,
  // none are rounded once.
  static constexpr std::size_t kRoundedShare = SIZE_MAX;
  // The floats that kRoundedShare allows a set of `rows` rows, `entries`
  // values and feature numbers up to `highest`: 5 of every 8 values, or
  // more where the rows are long, as long as the copy and what training
  // keeps beside the values (about 40 bytes a row: its label, norm and
  // shape, and the labels a caller hands over; about 12 a feature: the
  // weight list, its packed copy and a caller's coefficients) take at most
  // 3.5 bytes per value (so fewer than 7 of every 8).
  static std::size_t rounded_share(std::size_t rows, std::size_t entries, int32_t highest);
};

template <typename Rows>
class BasicPerceptron : public PerceptronLayouts {
 public:
  // weights: the dense list (1, w1), ..., (highest, w_highest) and its
  // terminator, trained in place. Everything training needs is allocated
  // here, none of it later; where memory runs out, std::bad_alloc is thrown
  // and nothing is kept. threads: for the set-up and the error count
  // (0: default_threads()). Where the lists cannot change the layout (a
  // packed copy fits the least room), they are looked at on other threads
  // while the first pass begins, which waits for each block of them.
  // rounded_floats: see kRoundedShare (ignored unless the values are
  // doubles).
  BasicPerceptron(const Rows &set, FeaturePair *weights, int32_t highest, double radius,
                  std::size_t least_room = kLeastRoom, unsigned threads = 0,
                  std::size_t rounded_floats = kRoundedShare);
  // For a set that comes a block at a time (take_block): the weights in a
  // packed copy where it fits least_room, else in the list itself. The
  // bias, the weights and the update count are carried from block to block,
  // so passes block by block give the weights, bias and errors that train
  // gives over the whole set in memory.
  BasicPerceptron(FeaturePair *weights, int32_t highest, double radius,
                  std::size_t least_room = kLeastRoom, unsigned threads = 0);
  BasicPerceptron(const BasicPerceptron &) = delete;
  BasicPerceptron &operator=(const BasicPerceptron &) = delete;
  ~BasicPerceptron();

  // Runs up to `passes` passes over the examples in file order and returns
  // how many ran; the weight list holds the weights afterwards. A pass
  // without a mistake changes nothing, so every later pass would be the
  // same pass: training ends with it, and the weights, bias and error count
  // are those of all `passes`. after_pass, when given, is called with the
  // number of passes run after each pass.
  int32_t train(int32_t passes, const std::function<void(int32_t)> &after_pass = {});
  // Passes that the last train ran (0 before it), and the updates (the
  // mistakes) it made in them.
  int32_t passes_run() const { return passes_run_; }
  int64_t updates() const { return updates_; }
  // Number of examples that the current rule misclassifies.
  int32_t errors() const;

  // The block that train_block and block_errors take next, in file order;
  // it must live until the next take_block. Its lists are looked at here,
  // on `threads` threads, unless shape_list looked at them already (kinds
  // and lengths, one each per example). Throws std::bad_alloc.
  void take_block(const Rows &block, const unsigned char *kinds = nullptr,
                  const int32_t *lengths = nullptr);
  // What training needs of a list (a kind and a length), for a block read
  // ahead of the trainer: on any thread, also while this perceptron trains,
  // as it reads nothing that training changes. Returns the list's pairs.
  std::size_t shape_list(const Document &doc, double label, unsigned char &kind,
                         int32_t &length) const;
  // Whether a kind and length that shape_list gave for this list before
  // still let training take the list safely: its first `length` pairs are
  // still plain and end where its terminator is. A kind that has gone stale
  // otherwise (a label or a value changed) costs training speed only where
  // the list still reads as it did. Reads no more of the list than up to its
  // terminator.
  bool shape_holds(const Document &doc, unsigned char kind, int32_t length) const;
  // The block's part of a pass: every example in order, updated where it is
  // a mistake. Returns the mistakes made in it (also added to updates()).
  int64_t train_block();
  // After the last pass over the blocks: the list gets the weights back.
  void end_block_passes(int32_t passes_run);
  // Examples of the block that the current rule misclassifies.
  int32_t block_errors() const;

  // Rows whose values train reads rounded once (0 but for double values).
  int32_t rounded_rows() const { return rounded_rows_; }

  double bias() const { return b_; }
  Layout layout() const { return layout_; }
  // The estimate kernel it uses, chosen when it is made (see
  // use_plain_estimate).
  EstimateKernel kernel() const { return kernel_; }

 private:
  // The steps of the set-up. Where the layout is the packed one whatever
  // the lists hold, it is made, and the lists are looked at beside the first
  // pass (returns true). Else every list is looked at (classify_all), and
  // what they hold chooses the layout that is made (choose_layout).
  bool set_up_beside_first_pass(std::size_t least_room);
  struct ListCounts {
    std::size_t pairs = 0;                  // of all lists
    std::size_t plain_pairs = 0;            // of the plain lists
    std::vector<std::size_t> plain_before;  // of the plain lists before each range
  };
  ListCounts classify_all(const Ranges &examples);
  void choose_layout(const ListCounts &counts, const Ranges &examples, std::size_t least_room);
  // kList: largest_ over the weights that the lists reach.
  void largest_in_list(const Ranges &examples);
  // Looks at list i: its kind and length. Returns its pairs.
  std::size_t classify(std::size_t i);
  // The kind and length of example i of `set` (this perceptron's set, or
  // one list of a block read ahead). Returns its pairs.
  template <typename Set>
  std::size_t shape_row(const Set &set, std::size_t i, unsigned char &kind, int32_t &length) const;
  // The set-up beside the first pass: looks at the lists block by block
  // (on the set-up thread), waits until block b is looked at, or for the
  // end of it all.
  void classify_blocks();
  void wait_for_block(std::size_t b) const;
  void finish_set_up();
  // mistake and with_weights are inlined wherever they are called: left to
  // itself, the compiler calls them out of line in some loops of a pass
  // once the class is instantiated for each form of examples.
  // Example i of `set`: this perceptron's own, or its rows with the values
  // rounded once (rounded_).
  template <typename Set>
  [[gnu::always_inline]] inline bool mistake(const Set &set, int32_t i) const;
  [[gnu::always_inline]] inline bool mistake(int32_t i) const { return mistake(set_, i); }
  // The examples of `ranges` that the current rule misclassifies, counted
  // on all their workers.
  int32_t count_mistakes(const Ranges &ranges) const;
  template <typename Set>
  void update(const Set &set, int32_t i);
  template <typename Set>
  long double dot_walk(const Set &set, int32_t i) const;
  template <typename Set>
  void update_walk(const Set &set, int32_t i, double y);
  // One pass over examples [from, to): returns the mistakes. pass_over
  // takes them from `set`; pass_rows from the rounded values where they
  // are had (rounded_rows_), else from the set.
  template <typename Set>
  int64_t pass_over(const Set &set, int32_t from, int32_t to);
  int64_t pass_rows(int32_t from, int32_t to);
  // Weight f, wherever the layout keeps it.
  float &weight(int32_t f) const;
  // fn(w) with w[k] the weight of the k-th pair of plain list i.
  template <typename Set, typename Fn>
  [[gnu::always_inline]] inline auto with_weights(const Set &set, int32_t i, Fn fn) const;
  // plain_before[r]: the pairs of the plain lists before range r of
  // `examples`.
  void make_slots(std::size_t words, std::size_t plain_pairs, const Ranges &examples,
                  const std::vector<std::size_t> &plain_before);
  uint32_t slot_of(int32_t f) const;
  // fn(f, slot) for every feature that occurs: the words of used_ are cut
  // into ranges for the work on all cores, and the features of each range
  // are taken in increasing order on a worker of their own.
  template <typename Fn>
  void for_each_used(Fn fn) const;
  // kPacked: the packed copy of the weight list, made on all cores.
  void make_packed();
  // The weights of a packed layout back into the list.
  void write_back();

  // The blocks that training allocates, freed with the perceptron (or as
  // soon as its constructor fails part-way).
  struct FreeBlock {
    void operator()(void *block) const { std::free(block); }
  };
  template <typename T>
  using Block = std::unique_ptr<T[], FreeBlock>;

  Rows set_;
  int32_t highest_;
  double radius_;
  double b_ = 0.0;
  // At least the magnitude of every finite weight that a list reaches
  // (larger_magnitude): what bounds every estimate's error.
  float largest_ = 0.0f;
  FeaturePair *list_;
  unsigned threads_;
  EstimateKernel kernel_;
  int32_t passes_run_ = 0;
  int64_t updates_ = 0;
  // While the lists are looked at beside the first pass: block b of them is
  // done once ready_[b] is set.
  WorkerThread set_up_;
  Block<std::atomic<bool>> ready_;
  std::size_t blocks_ = 0;

  // kSlotted keeps the features that occur in increasing order, with the
  // slot of every pair of the plain lists in slots_ (list i's from
  // first_slot_[i]) and slot_of for the others.
  Layout layout_ = kList;
  float *compact_ = nullptr;
  Block<unsigned char> compact_block_;  // what compact_ was allocated in
  Block<uint64_t> used_;                // bit f: feature f occurs
  Block<uint32_t> rank_;                // features that occur below bit 0 of each word
  Block<int32_t> slots_;
  Block<std::size_t> first_slot_;

  // How example i is classified: kWalk unless its list is plain (strictly
  // increasing within 1..highest); a plain list with a finite label other
  // than 0 is first classified from an estimate (kPlainUp for y > 0,
  // kPlainDown for y < 0).
  enum : unsigned char { kWalk, kPlain, kPlainUp, kPlainDown };
  Block<unsigned char> kind_;
  Block<int32_t> length_;  // pairs in list i, when it is plain
  std::size_t room_ = 0;   // examples that kind_ and length_ have room for (blocks)

  // The values of rows 0 to rounded_rows_ rounded to float, entry k's at
  // rounded_[k], written as the set-up looks at each row.
  float *rounded_ = nullptr;
  Block<unsigned char> rounded_block_;  // what rounded_ was allocated in
  int32_t rounded_rows_ = 0;
};

using Perceptron = BasicPerceptron<ExampleRecordsView>;
extern template class BasicPerceptron<ExampleRecordsView>;
extern template class BasicPerceptron<CsrRowsView<float>>;
extern template class BasicPerceptron<CsrRowsView<double>>;

}  // namespace tallow
