/* A C program that uses the library: writes a small example set in both
   forms, reads each back and checks what it gets. */
#include <stdio.h>
#include <string.h>

#include "fileio.h"

/* Each expectation goes through check, which prints a failed one to stderr and yields 1, so main
   can add up the results, carry on after a failure and exit with 1 if the sum is not zero. */
static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "c_program_test: %s\n", what);
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  char text_path[4096], binary_path[4096];
  const char *dir = argc > 1 ? argv[1] : ".";
  /* The pair with feature 0 ends the list, so the highest feature expected back is 3. */
  FeaturePair list[3] = {{1, 0.5f}, {3, 2.0f}, {0, 0.0f}};
  Document doc;
  double label = -1.0;
  Document *docs = NULL;
  double *labels = NULL;
  int32_t highest = -1, count = -1;
  int failures = 0;
  int mode;

  doc.index = 0;
  doc.qid = 4;
  doc.cost = 1.0;
  doc.norm_sq = 0.0;
  doc.features = list;
  snprintf(text_path, sizeof text_path, "%s/c_program_test.dat", dir);
  snprintf(binary_path, sizeof binary_path, "%s/c_program_test.bin", dir);

  /* The mode is both the form to write and the answer expected from the calls that detect it: 0
     for text, 1 for binary. */
  for (mode = 0; mode < 2; ++mode) {
    const char *path = mode ? binary_path : text_path;
    ORVL_write_documents(path, &doc, &label, 1, mode);
    failures += check(ORVL_documents_isbinary(path) == mode, "isbinary");
    failures += check(ORVL_read_documents(path, &docs, &labels, &highest, &count) == mode, "form");
    failures += check(count == 1 && highest == 3, "count and highest feature");
    failures += check(labels[0] == -1.0 && docs[0].qid == 4, "label and qid");
    /* 0.5 * 0.5 + 2 * 2 = 4.25, not the 0.0 set in doc; these values are exact in binary, so == is
       enough. */
    failures += check(docs[0].norm_sq == 4.25, "norm_sq");
    failures += check(sprod_ssIO(docs[0].features, list) == 4.25L, "sprod_ssIO");
  }
  failures += check(space_or_null(' ') && !space_or_null('a'), "space_or_null");
  remove(text_path);
  remove(binary_path);
  return failures == 0 ? 0 : 1;
}
