// The shared helpers of the records: the sparse dot product, the allocation
// wrapper, the token-end test and the progress level.
#include "records.h"

#include <new>

#include "char_classes.h"
#include "error_report.h"
#include "error_values.h"

extern "C" {

int32_t verbosity = 0;

long double sprod_ssIO(const FeaturePair *a, const FeaturePair *b) {
  // The two float32 values multiply exactly in extended precision; the sum
  // is accumulated in increasing feature order and returned unrounded.
  long double sum = 0.0L;
  while (a->feature != 0 && b->feature != 0) {
    if (a->feature > b->feature) {
      ++b;
    } else if (a->feature < b->feature) {
      ++a;
    } else {
      sum += static_cast<long double>(b->value) * static_cast<long double>(a->value);
      ++a;
      ++b;
    }
  }
  return sum;
}

void *my_mallocIO(size_t size) {
  try {
    return tallow::allocate_bytes(size);
  } catch (const std::bad_alloc &) {
    tallow::die_out_of_memory();
  }
}

int space_or_null(int c) {
  // Only the byte values themselves: a wider int never wraps into the table.
  return c >= 0 && c <= 255 && (tallow::kCharTable.of[c] & tallow::kSpaceOrNul) != 0;
}

}  // extern "C"
