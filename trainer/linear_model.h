// The trainer's rule in the library's general model form: a linear model
// whose one support vector is the dense weight vector, with coefficient 1.
#pragma once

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

// A linear model around the weight vector w, for `count` training examples.
void init_model(Model *model, Document *w, int32_t highest, int32_t count);
// The same with the two arrays of two slots each that the caller allocated.
void init_model_in(Model *model, Document *w, Document **support_vectors, double *alphas,
                   int32_t highest, int32_t count);
