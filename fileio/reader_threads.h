// How many threads read a text example file. 0 (the default) follows the
// machine; the benchmark sets it to measure the reader at each count.
#pragma once

namespace tallow {

void set_reader_threads(unsigned n);
unsigned reader_threads();

}  // namespace tallow
