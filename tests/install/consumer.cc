// A C++ program built against the installed library: a text example set
// written and read back, compared field by field.
#include <cstdio>
#include <string>
#include <vector>

#include "fileio.h"

// Writes two examples in form 0, reads them back and folds every comparison into one flag that
// decides the message and the exit status. The && chain tests the form and the count first, so the
// arrays are indexed only once two examples are known to be there.
int main(int argc, char **argv) {
  const std::string path = std::string(argc > 1 ? argv[1] : ".") + "/cxx_examples.dat";
  std::vector<FeaturePair> a{{2, 1.5f}, {7, -4.0f}, {0, 0.0f}};
  std::vector<FeaturePair> b{{0, 0.0f}};
  std::vector<Document> docs(2);
  // norm_sq is not set here, so the 18.25 expected below (1.5 * 1.5 + 4 * 4) has to come from the
  // features.
  docs[0].qid = 3;
  docs[0].cost = 1.0;
  docs[0].features = a.data();
  docs[1].qid = 0;
  docs[1].cost = 1.0;
  docs[1].features = b.data();
  std::vector<double> labels{1.0, -1.0};
  ORVL_write_documents(path.c_str(), docs.data(), labels.data(), 2, 0);

  Document *read = nullptr;
  double *read_labels = nullptr;
  int32_t highest = 0, count = 0;
  const int32_t form = ORVL_read_documents(path.c_str(), &read, &read_labels, &highest, &count);
  const bool ok = form == 0 && count == 2 && highest == 7 && read[0].qid == 3 &&
                  read_labels[1] == -1.0 && read[0].norm_sq == 18.25 &&
                  read[1].features[0].feature == 0 &&
                  sprod_ssIO(read[0].features, a.data()) == 18.25L;
  std::puts(ok ? "c++ consumer ok" : "c++ consumer: the set read back differs");
  return ok ? 0 : 1;
}
