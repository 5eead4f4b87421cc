/*
 * Sets up the state that training starts from: a dense list of zero weights held by a document,
 * and a model that points at that document. init_w and init_model obtain the memory, then leave
 * the filling to their _in variants. The model stores the pointer w itself, so w must outlive it.
 */
#include "linear_model.h"

#include <cstdlib>
#include <cstring>

#include "huge_pages.h"
#include "memory_ceiling.h"

uint64_t weight_list_bytes(int32_t highest) {
  // Widening to 64 bits before adding 1 keeps the largest int32_t from overflowing; highest = 3
  // gives 4 pairs, and a negative highest gives just the terminator.
  return (static_cast<uint64_t>(highest < 0 ? 0 : highest) + 1) * sizeof(FeaturePair);
}

bool init_w(Document *w, int32_t highest) {
  const uint64_t bytes = weight_list_bytes(highest);
  if (bytes > tallow::memory_ceiling()) return false;
  // Not through my_mallocIO: a list that can't be had is the caller's to report.
  auto *list = static_cast<FeaturePair *>(std::malloc(static_cast<std::size_t>(bytes)));
  if (list == nullptr) return false;
  init_w_in(w, list, highest);
  return true;
}

void init_w_in(Document *w, FeaturePair *list, int32_t highest) {
  const std::size_t n = static_cast<std::size_t>(highest < 0 ? 0 : highest);
  const uint64_t bytes = weight_list_bytes(highest);
  w->index = 0;
  w->qid = 0;
  w->cost = 1.0;
  w->norm_sq = 0.0;
  w->features = list;
  // Training looks the weights up at random.
  tallow::ask_for_huge_pages(list, static_cast<std::size_t>(bytes));
  // Feature f + 1 sits at index f, so a weight is reached directly at list[feature - 1].
  for (std::size_t f = 0; f < n; ++f) list[f] = FeaturePair{static_cast<int32_t>(f + 1), 0.0f};
  list[n] = FeaturePair{0, 0.0f};
}

void init_model(Model *model, Document *w, int32_t highest, int32_t count) {
  init_model_in(model, w, static_cast<Document **>(my_mallocIO(2 * sizeof(Document *))),
                static_cast<double *>(my_mallocIO(2 * sizeof(double))), highest, count);
}

void init_model_in(Model *model, Document *w, Document **support_vectors, double *alphas,
                   int32_t highest, int32_t count) {
  std::memset(model, 0, sizeof *model);  // spare bytes of the kernel block included
  // Counts the null slot 0, so the one real vector is at index 1.
  model->sv_count = 2;
  model->b = 0.0;
  model->support_vectors = support_vectors;
  model->support_vectors[0] = nullptr;
  model->support_vectors[1] = w;
  model->alphas = alphas;
  model->alphas[0] = 0.0;
  model->alphas[1] = 1.0;
  model->highest_feature = highest;
  model->doc_count = count;
  model->kernel.kernel_type = 0;
  model->kernel.param_d = 1;
  model->kernel.param_g = 1.0;
  model->kernel.param_s = 0.0;
  model->kernel.param_r = 0.0;
  std::strcpy(model->kernel.param_u, "empty");
}
