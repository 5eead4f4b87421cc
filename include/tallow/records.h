/* Records shared by the trainer and the file library: sparse feature lists,
   examples, models and their kernel block, plus the library's small helpers.
   Usable from C and C++. */
#ifndef TALLOW_RECORDS_H
#define TALLOW_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a sparse vector. A list ends with a pair whose feature is 0. */
typedef struct FeaturePair {
  int32_t feature;
  float value;
} FeaturePair;

/* One example, or one support vector of a model. */
typedef struct Document {
  int32_t index;  /* position in its example set; -1 when it belongs to none */
  int32_t qid;    /* query id, 0 when none was given */
  double cost;    /* cost factor, 1.0 when none was given */
  double norm_sq; /* squared Euclidean norm of the features */
  FeaturePair *features;
} Document;

/* The kernel block. Binary model files store it as 84 raw bytes, so it is
   packed to 4-byte alignment: with natural alignment it would grow to 88. */
#pragma pack(push, 4)
typedef struct KernelParams {
  int32_t kernel_type;
  int32_t param_d;
  double param_g;
  double param_s;
  double param_r;
  char param_u[50];
  char tail[2]; /* no meaning; stored and loaded with the block */
} KernelParams;
#pragma pack(pop)

/* A decision rule: sv_count - 1 support vectors with coefficients, a
   threshold and the kernel. Slot 0 of both arrays is unused. */
typedef struct Model {
  int32_t sv_count;
  double b;
  Document **support_vectors;
  double *alphas;
  int32_t highest_feature;
  int32_t doc_count;
  KernelParams kernel;
} Model;

/* Progress level of the library; nothing is printed while it is 0. */
extern int32_t verbosity;

/* Dot product of two sorted feature lists in extended precision. */
long double sprod_ssIO(const FeaturePair *a, const FeaturePair *b);

/* Allocates size bytes; ends the process with "Out of memory!" when it can't. */
void *my_mallocIO(size_t size);

/* Nonzero for NUL and the whitespace characters 9..13 and 32. */
int space_or_null(int c);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(FeaturePair) == 8, "FeaturePair is stored as 8 bytes");
static_assert(sizeof(KernelParams) == 84, "the kernel block is stored as 84 bytes");
static_assert(offsetof(KernelParams, param_g) == 8 && offsetof(KernelParams, param_s) == 16 &&
                  offsetof(KernelParams, param_r) == 24 && offsetof(KernelParams, param_u) == 32 &&
                  offsetof(KernelParams, tail) == 82,
              "kernel block field offsets");
#else
_Static_assert(sizeof(FeaturePair) == 8, "FeaturePair is stored as 8 bytes");
_Static_assert(sizeof(KernelParams) == 84, "the kernel block is stored as 84 bytes");
#endif

#endif
