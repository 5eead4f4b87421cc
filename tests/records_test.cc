// The records and their helpers: the layouts that files store, the sparse
// dot product, the token-end test and the allocation wrapper.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records.h"

// Under the address sanitizer, an allocation that cannot be met must come
// back as a null pointer, as it does from the platform allocator.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#endif

namespace {

TEST(Records, StoredLayouts) {
  EXPECT_EQ(sizeof(FeaturePair), 8u);
  EXPECT_EQ(offsetof(FeaturePair, feature), 0u);
  EXPECT_EQ(offsetof(FeaturePair, value), 4u);
  EXPECT_EQ(sizeof(KernelParams), 84u);
  EXPECT_EQ(offsetof(KernelParams, kernel_type), 0u);
  EXPECT_EQ(offsetof(KernelParams, param_d), 4u);
  EXPECT_EQ(offsetof(KernelParams, param_g), 8u);
  EXPECT_EQ(offsetof(KernelParams, param_s), 16u);
  EXPECT_EQ(offsetof(KernelParams, param_r), 24u);
  EXPECT_EQ(offsetof(KernelParams, param_u), 32u);
  EXPECT_EQ(sizeof(KernelParams::param_u), 50u);
  // The fields of the records in their order.
  EXPECT_LT(offsetof(Document, index), offsetof(Document, qid));
  EXPECT_LT(offsetof(Document, qid), offsetof(Document, cost));
  EXPECT_LT(offsetof(Document, cost), offsetof(Document, norm_sq));
  EXPECT_LT(offsetof(Document, norm_sq), offsetof(Document, features));
  EXPECT_LT(offsetof(Model, sv_count), offsetof(Model, b));
  EXPECT_LT(offsetof(Model, b), offsetof(Model, support_vectors));
  EXPECT_LT(offsetof(Model, support_vectors), offsetof(Model, alphas));
  EXPECT_LT(offsetof(Model, alphas), offsetof(Model, highest_feature));
  EXPECT_LT(offsetof(Model, highest_feature), offsetof(Model, doc_count));
  EXPECT_LT(offsetof(Model, doc_count), offsetof(Model, kernel));
  EXPECT_EQ(verbosity, 0);
}

using List = std::vector<FeaturePair>;

List list(std::initializer_list<std::pair<int32_t, float>> pairs, float terminator = 0.0f) {
  List l;
  for (const auto &p : pairs) l.push_back(FeaturePair{p.first, p.second});
  l.push_back(FeaturePair{0, terminator});
  return l;
}

struct ProductCase {
  List a, b;
  long double product;
};

TEST(Records, SparseDotProduct) {
  const float tiny = std::ldexp(1.0f, -30);
  const std::vector<ProductCase> cases = {
      {list({{1, 3.0f}, {4, 4.0f}}), list({{1, 3.0f}, {4, 4.0f}}), 25.0L},
      {list({{1, 3.0f}, {4, 4.0f}}), list({{2, 7.0f}, {4, 0.5f}}), 2.0L},
      {list({{1, 3.0f}, {4, 4.0f}}), list({}), 0.0L},
      {list({}), list({{1, 3.0f}}), 0.0L},
      {list({{1, 1.0f}, {3, 1.0f}}), list({{2, 1.0f}, {4, 1.0f}}), 0.0L},
      // The terminator's value is never read.
      {list({{1, 2.0f}}, 1e30f), list({{1, 2.0f}, {2, 5.0f}}, std::nanf("")), 4.0L},
      // Products are exact and the sum is not rounded to double.
      {list({{1, 1.0f}, {2, tiny}}), list({{1, 1.0f}, {2, tiny}}), 1.0L + std::ldexp(1.0L, -60)},
      {list({{1, 16777215.0f}}), list({{1, 16777215.0f}}), 281474943156225.0L},
      {list({{1, 0.1f}, {2, 0.2f}, {3, 0.3f}}), list({{1, 0.1f}, {2, 0.2f}, {3, 0.3f}}),
       static_cast<long double>(0.1f) * 0.1f + static_cast<long double>(0.2f) * 0.2f +
           static_cast<long double>(0.3f) * 0.3f},
      {list({{2, -1.0f}, {5, 2.0f}, {9, 3.0f}}),
       list({{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}, {5, 1.0f}}), 1.0L},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const long double got = sprod_ssIO(cases[i].a.data(), cases[i].b.data());
    EXPECT_EQ(got, cases[i].product) << "case " << i;
  }
  // The sum starts at +0: products of negative zero leave it +0.
  List a = list({{1, -0.0f}, {2, 0.0f}}), b = list({{1, 1.0f}, {2, -1.0f}});
  const long double zero = sprod_ssIO(a.data(), b.data());
  EXPECT_EQ(zero, 0.0L);
  EXPECT_FALSE(std::signbit(zero));
  // Neither list changes.
  List c = list({{1, 3.0f}, {4, 4.0f}});
  const List copy = c;
  sprod_ssIO(c.data(), c.data());
  EXPECT_EQ(std::memcmp(c.data(), copy.data(), c.size() * sizeof(FeaturePair)), 0);
}

TEST(Records, SpaceOrNull) {
  for (int c = -128; c <= 255; ++c) {
    const bool want = c == 0 || c == ' ' || (c >= 9 && c <= 13);
    EXPECT_EQ(space_or_null(c) != 0, want) << c;
  }
  EXPECT_FALSE(space_or_null('a'));
  EXPECT_FALSE(space_or_null(':'));
  EXPECT_FALSE(space_or_null(static_cast<signed char>(0xA0)));
  EXPECT_FALSE(space_or_null(0xA0));
  // Values beyond a byte are no characters, whatever their low byte holds.
  for (int c : {256, 256 + ' ', 512 + '\t', -256 + ' ', -224, INT_MIN, INT_MAX, EOF}) {
    EXPECT_FALSE(space_or_null(c)) << c;
  }
}

TEST(Records, AllocationOfZeroBytesIsUsable) {
  void *p = my_mallocIO(0);
  ASSERT_NE(p, nullptr);
  void *q = my_mallocIO(100);
  ASSERT_NE(q, nullptr);
  std::memset(q, 1, 100);
  std::free(p);
  std::free(q);
}

TEST(Records, AllocationThatCannotBeMet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(my_mallocIO(SIZE_MAX / 2), ::testing::ExitedWithCode(1), "Out of memory!\n: ");
}

}  // namespace
