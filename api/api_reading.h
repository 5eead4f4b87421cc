// Reading the C++ API's results from an open byte source, shared by the
// readers of examples, of models and of either (api_*.cc).
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "byte_source.h"
#include "error_values.h"
#include "memory_ceiling.h"
#include "read_events.h"
#include "tallow.hpp"
#include "text_example_reader.h"
#include "threads.h"
#include "worker_thread.h"

namespace tallow {

// An example file of either form from source (named name in errors); binary
// tells which form it was. A binary file's pair counts are kept in the set.
Result<ExampleSet> read_examples_from(ByteSource &source, const std::string &name,
                                      const Options &options, bool &binary);

// A model file of either form, checked strictly.
Result<ModelFile> read_model_from(ByteSource &source, const std::string &name, bool &binary);

// The threads that read a text file block by block (streamed training, the
// conversion to the binary form): as many as the caller's options ask for,
// fewer where the process may have too little for each one's pieces in
// flight (two a thread, each with what it parses into) and its stack.
inline unsigned text_read_threads(const Options &options) {
  const uint64_t pieces = 2 * 3 * uint64_t(kTextChunkBytes);
  return threads_within(memory_ceiling(), thread_count(options.threads),
                        pieces + WorkerThread::kStackBytes, pieces);
}

// The read's events that hand the caller's progress callback the bytes
// read so far; what the callback throws is kept in `thrown` and stops the
// read (the caller throws it on once everything is let go).
inline ReadEvents progress_events(const Options &options, std::exception_ptr &thrown) {
  ReadEvents events;
  if (options.progress) {
    events.joined = [&options, &thrown](int64_t, uint64_t bytes, uint64_t total) {
      try {
        options.progress("reading", bytes, total);
        return true;
      } catch (...) {
        thrown = std::current_exception();
        return false;
      }
    };
  }
  return events;
}

// Opens a source with attach (which hands back its ReadFailure) and reads it
// with read; running out of memory while opening is an Error too.
template <typename T, typename Attach, typename Read>
Result<T> read_attached(const std::string &name, Attach attach, Read read) {
  ByteSource source;
  if (std::optional<Error> failed = guarded([&]() -> std::optional<Error> {
        if (ReadFailure failure = attach(source)) return file_failure(name, failure);
        return std::nullopt;
      })) {
    return std::move(*failed);
  }
  return read(source);
}

}  // namespace tallow
