// The trainer's rule in the library's general model form: a linear model
// whose one support vector is the dense weight vector, with coefficient 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

// Bytes of the weight list for feature numbers 1 to highest: one pair for
// each and the terminator.
uint64_t weight_list_bytes(int32_t highest);

// The weight vector: a dense list (1, 0), ..., (highest, 0) and its
// terminator. Returns false, with w untouched and nothing allocated, when
// the list can't be had: it is larger than the memory this process may
// have (tallow::memory_ceiling), or the allocation fails.
bool init_w(Document *w, int32_t highest);
// The same in a list the caller allocated, with room for highest + 1 pairs.
void init_w_in(Document *w, FeaturePair *list, int32_t highest);

// The weight vector as training needs it, for a set of `pairs` pairs: a
// list of highest + 1 pairs taken zeroed from the system, so that the pages
// of weights that training never sets are never written. Until
// name_weights, every pair is (0, 0.0): training finds weight f at
// position f - 1 and never reads the feature numbers. Returns false as
// init_w does.
bool init_w_unnamed(Document *w, int32_t highest, std::size_t pairs);
// Whether the examples' pairs are many beside the weights, so that training
// touches most of the weight list anyway.
bool weights_mostly_touched(int32_t highest, std::size_t pairs);
// Makes w's list, after training, one that the model writer can walk: where
// the weights are mostly touched, the list itself with its feature numbers
// written (1, w1), ..., (highest, w_highest); else a new list of the weights
// that are not 0, in feature order. Only the weights of features that occur
// in the `count` examples of docs can be other than 0, so that takes a look
// at the examples' pairs and none at the rest of the list. Throws
// std::bad_alloc where the new list can't be had.
void name_weights(Document *w, int32_t highest, const Document *docs, int32_t count,
                  std::size_t pairs);
// The same without the examples, for a set that is not in memory: the
// weights that are not 0 are those of features that occur, so the list is
// looked through for them (its untouched pages read as zeros).
void name_nonzero_weights(Document *w, int32_t highest, std::size_t pairs);
// The same for a set of CSR rows (see example_rows.h).
template <typename Rows>
void name_weights(Document *w, int32_t highest, const Rows &set, std::size_t pairs);
// The list itself with every feature number written: (1, w1), ...,
// (highest, w_highest), each of its pages touched.
void name_every_weight(Document *w, int32_t highest);

// A linear model around the weight vector w, for `count` training
// examples, with the two arrays of two slots each that the caller allocated.
void init_model_in(Model *model, Document *w, Document **support_vectors, double *alphas,
                   int32_t highest, int32_t count);
