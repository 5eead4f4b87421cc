// Writes an example set as a text example file, one line per example;
// with zero_based, every feature number is written one lower. head is
// written first, as it stands (comment lines, which the reader passes over).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error_values.h"
#include "output_file.h"
#include "records.h"

namespace tallow {

std::optional<Error> write_text_examples(const char *path, const Document *docs,
                                         const double *labels, int32_t count,
                                         bool zero_based = false, std::string_view head = {});

// One line of it, for writers that have the list in runs: the label, qid
// and cost, then each run of the pairs (terminator left out) with feature
// numbers `shift` lower, then the line end.
void put_text_example_start(OutputFile &out, double label, int32_t qid, double cost);
void put_text_example_pairs(OutputFile &out, const FeaturePair *pairs, std::size_t n,
                            int32_t shift);
inline void put_text_example_end(OutputFile &out) { out.put('\n'); }

}  // namespace tallow
