/* A C program built against the installed library: writes a small example
   set and a model in both forms, reads each back and checks what it gets. */
#include <stdio.h>
#include <string.h>

#include "fileio.h"

/* Round trip through the C interface: one document and a small model are built on the stack,
   written in mode 0 and again in mode 1, then read back, and each reader must return the mode it
   was written with. Failed checks are counted here and the run goes on, so the exit status at the
   end covers both modes. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "consumer.c: %s\n", what);
    ++failures;
  }
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char path[4096];
  /* The entry with feature 0 ends the list. The squares of the others, 0.25 + 4, give the 4.25
     expected below. */
  FeaturePair list[3] = {{1, 0.5f}, {3, 2.0f}, {0, 0.0f}};
  Document doc;
  Document *sv[2];
  double alphas[2] = {0.0, 0.25};
  double label = 1.0;
  Model model, back;
  int mode;

  memset(&doc, 0, sizeof doc);
  doc.cost = 1.0;
  doc.norm_sq = 4.25;
  doc.features = list;
  sv[0] = NULL;
  /* The one document sits in slot 1, paired with alphas[1]; sv_count is 2 because it counts the
     empty slot 0. */
  sv[1] = &doc;
  memset(&model, 0, sizeof model);
  model.sv_count = 2;
  model.b = -1.5;
  model.support_vectors = sv;
  model.alphas = alphas;
  model.highest_feature = 3;
  model.doc_count = 1;
  strcpy(model.kernel.param_u, "empty");

  for (mode = 0; mode < 2; ++mode) {
    Document *docs = NULL;
    double *labels = NULL;
    /* Preset to values the checks reject, so the reader has to set both. */
    int32_t highest = -1, count = -1;
    snprintf(path, sizeof path, "%s/c_examples.%d", dir, mode);
    ORVL_write_documents(path, &doc, &label, 1, mode);
    check(ORVL_read_documents(path, &docs, &labels, &highest, &count) == mode, "example form");
    check(count == 1 && highest == 3 && labels[0] == 1.0, "example set");
    check(sprod_ssIO(docs[0].features, list) == 4.25L, "dot product");

    snprintf(path, sizeof path, "%s/c_model.%d", dir, mode);
    ORVL_write_model(path, &model, mode);
    memset(&back, 0, sizeof back);
    check(ORVL_read_model(path, &back) == mode, "model form");
    check(back.sv_count == 2 && back.b == -1.5 && back.alphas[1] == 0.25, "model fields");
    check(back.support_vectors[1]->norm_sq == 4.25, "support vector");
  }
  if (failures == 0) puts("c consumer ok");
  return failures == 0 ? 0 : 1;
}
