#include "linear_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "example_rows.h"
#include "huge_pages.h"
#include "memory_ceiling.h"

uint64_t weight_list_bytes(int32_t highest) {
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

bool weights_mostly_touched(int32_t highest, std::size_t pairs) {
  return static_cast<uint64_t>(highest < 0 ? 0 : highest) <= uint64_t{4} * pairs;
}

bool init_w_unnamed(Document *w, int32_t highest, std::size_t pairs) {
  const uint64_t bytes = weight_list_bytes(highest);
  if (bytes > tallow::memory_ceiling()) return false;
  // A block this large comes as fresh pages that the system hands out
  // zeroed when first touched.
  auto *list = static_cast<FeaturePair *>(std::calloc(static_cast<std::size_t>(bytes), 1));
  if (list == nullptr) return false;
  w->index = 0;
  w->qid = 0;
  w->cost = 1.0;
  w->norm_sq = 0.0;
  w->features = list;
  // Training looks the weights up at random; huge pages only where it
  // touches most of them, as one weight set would bring in 2 MiB.
  if (weights_mostly_touched(highest, pairs))
    tallow::ask_for_huge_pages(list, static_cast<std::size_t>(bytes));
  return true;
}

template <typename Rows>
void name_weights(Document *w, int32_t highest, const Rows &set, std::size_t pairs) {
  if (weights_mostly_touched(highest, pairs)) {
    name_every_weight(w, highest);
    return;
  }
  FeaturePair *list = w->features;
  // A weight that is not 0 was set by training, so its pair is written
  // already: its feature number marks it as found.
  std::vector<int32_t> found;
  for (int32_t i = 0; i < set.count; ++i) {
    tallow::each_pair(set, static_cast<std::size_t>(i), [&](int32_t f, float) {
      if (f < 1 || f > highest) return true;
      FeaturePair &weight = list[f - 1];
      if (weight.value == 0.0f || weight.feature != 0) return true;  // NaN is kept, as written
      weight.feature = f;
      found.push_back(f);
      return true;
    });
  }
  std::sort(found.begin(), found.end());
  auto *named = static_cast<FeaturePair *>(std::malloc((found.size() + 1) * sizeof(FeaturePair)));
  if (named == nullptr) throw std::bad_alloc();
  for (std::size_t k = 0; k < found.size(); ++k) named[k] = list[found[k] - 1];
  named[found.size()] = FeaturePair{0, 0.0f};
  // The dense list goes back to the system: its touched pages with it.
  std::free(list);
  w->features = named;
}

void name_nonzero_weights(Document *w, int32_t highest, std::size_t pairs) {
  if (weights_mostly_touched(highest, pairs)) {
    name_every_weight(w, highest);
    return;
  }
  FeaturePair *list = w->features;
  const std::size_t n = static_cast<std::size_t>(highest < 0 ? 0 : highest);
  // A weight training never set is +0; one it set back to 0 is +-0, left
  // out as name_weights leaves it out; NaN is kept.
  std::size_t found = 0;
  for (std::size_t f = 0; f < n; ++f) found += !(list[f].value == 0.0f);
  auto *named = static_cast<FeaturePair *>(std::malloc((found + 1) * sizeof(FeaturePair)));
  if (named == nullptr) throw std::bad_alloc();
  std::size_t k = 0;
  for (std::size_t f = 0; f < n; ++f) {
    if (!(list[f].value == 0.0f))
      named[k++] = FeaturePair{static_cast<int32_t>(f + 1), list[f].value};
  }
  named[found] = FeaturePair{0, 0.0f};
  std::free(list);
  w->features = named;
}

template void name_weights(Document *, int32_t, const tallow::ExampleRecordsView &, std::size_t);
template void name_weights(Document *, int32_t, const tallow::CsrRowsView<float> &, std::size_t);
template void name_weights(Document *, int32_t, const tallow::CsrRowsView<double> &, std::size_t);

void name_weights(Document *w, int32_t highest, const Document *docs, int32_t count,
                  std::size_t pairs) {
  name_weights(w, highest, tallow::ExampleRecordsView{docs, nullptr, count}, pairs);
}

void name_every_weight(Document *w, int32_t highest) {
  FeaturePair *list = w->features;
  const std::size_t n = static_cast<std::size_t>(highest < 0 ? 0 : highest);
  for (std::size_t f = 0; f < n; ++f) list[f].feature = static_cast<int32_t>(f + 1);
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
  for (std::size_t f = 0; f < n; ++f) list[f] = FeaturePair{static_cast<int32_t>(f + 1), 0.0f};
  list[n] = FeaturePair{0, 0.0f};
}

void init_model_in(Model *model, Document *w, Document **support_vectors, double *alphas,
                   int32_t highest, int32_t count) {
  std::memset(model, 0, sizeof *model);  // spare bytes of the kernel block included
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
