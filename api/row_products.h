// One walk over a CSR row of a caller's matrix that both looks at its
// entries and forms its products with a rule's float weights, so that the
// row is read once; the products are then summed in extended precision in
// the row's order, exactly as the rule sums them.
//
// Why the products may be formed apart from the sum: a float times a float
// has at most 48 significant bits, so it is exact in double (no overflow or
// underflow either: the exponents of two floats add up to well inside a
// double's), and the double converts to extended precision without change.
// An entry without a weight (a column past the rule's last) adds a zero
// product, where the rule adds nothing: the same sum, since a sum that
// starts at +0 is never -0 and x + 0 is x for every other x, infinities and
// NaNs included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallow {

// A rule's float weights: weight f (of column f - 1) at w[f], f < size.
struct FloatWeights {
  const float *w = nullptr;
  std::size_t size = 0;
};

// What a walk over a row finds.
struct RowLook {
  bool inside = true;        // every column in 0 to columns - 1
  bool in_order = true;      // the columns strictly increase
  bool finite = true;        // every value finite as stored
  bool float_finite = true;  // every value finite once rounded to float
};

// The products of the m entries of a row, into products[0, m): each value
// rounded to float, times the weight of its column (as doubles). columns
// is at most INT32_MAX.
template <typename Index, typename Value>
RowLook row_products(const Index *c, const Value *v, int64_t m, int64_t columns, FloatWeights w,
                     double *products) {
  RowLook look;
  int64_t previous = -1;
  bool inside = true, in_order = true, finite = true, float_finite = true;
  for (int64_t k = 0; k < m; ++k) {
    const int64_t column = static_cast<int64_t>(c[k]);
    inside &= (column >= 0) & (column < columns);
    in_order &= column > previous;
    previous = column;
    finite &= v[k] - v[k] == 0;  // x - x is NaN where x is not finite
    const float f = static_cast<float>(v[k]);
    float_finite &= f - f == 0;
    const uint64_t at = static_cast<uint64_t>(column) + 1;
    products[k] = at < w.size ? static_cast<double>(w.w[at]) * static_cast<double>(f) : 0.0;
  }
  look.inside = inside;
  look.in_order = in_order;
  look.finite = finite;
  look.float_finite = float_finite;
  return look;
}

// The same for the arrays scipy makes, on the processor's wider vectors
// where it has them. The weights of the columns a little way past the row
// (up to columns_end, the end of what the walk may read) are asked for
// early, as the columns themselves come in order but their weights do not.
RowLook row_products(const int32_t *c, const double *v, int64_t m, int64_t columns, FloatWeights w,
                     double *products, const int32_t *columns_end);
RowLook row_products(const int32_t *c, const float *v, int64_t m, int64_t columns, FloatWeights w,
                     double *products, const int32_t *columns_end);

// sum plus the products one after the other, in extended precision (a
// row's sum starts at +0).
inline long double sum_in_order(long double sum, const double *products, int64_t m) {
  for (int64_t k = 0; k < m; ++k) sum += static_cast<long double>(products[k]);
  return sum;
}

// The sums of four rows' products from +0, each in its own order, formed
// side by side: the products of row j at slots[j][0, m).
inline void sums_side_by_side(const double *const slots[4], int64_t m, long double sums[4]) {
  long double s0 = 0.0L, s1 = 0.0L, s2 = 0.0L, s3 = 0.0L;
  const double *p0 = slots[0], *p1 = slots[1], *p2 = slots[2], *p3 = slots[3];
  for (int64_t k = 0; k < m; ++k) {
    s0 += static_cast<long double>(p0[k]);
    s1 += static_cast<long double>(p1[k]);
    s2 += static_cast<long double>(p2[k]);
    s3 += static_cast<long double>(p3[k]);
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
  sums[3] = s3;
}

}  // namespace tallow
