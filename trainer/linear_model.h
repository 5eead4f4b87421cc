// The trainer's rule in the library's general model form: a linear model
// whose one support vector is the dense weight vector, with coefficient 1.
#pragma once

#include <cstdint>

#include "records.h"

// The weight vector: a dense list (1, 0), ..., (highest, 0) and its terminator.
void init_w(Document *w, int32_t highest);
// The same in a list the caller allocated, with room for highest + 1 pairs.
void init_w_in(Document *w, FeaturePair *list, int32_t highest);

// A linear model around the weight vector w, for `count` training examples.
void init_model(Model *model, Document *w, int32_t highest, int32_t count);
// The same with the two arrays of two slots each that the caller allocated.
void init_model_in(Model *model, Document *w, Document **support_vectors, double *alphas,
                   int32_t highest, int32_t count);
