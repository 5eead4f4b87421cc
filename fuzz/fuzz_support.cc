/*
 * Supplies fuzz targets with input streams, a scratch output file, failure reports and bit-exact
 * comparisons. init() comes first: it creates the two in-memory files that file_stream() and the
 * scratch functions work on through global descriptors. Input bytes go either through a cookie
 * that reads the caller's buffer or into the shared input file, which holds one input at a time,
 * so each file_stream() call replaces what an earlier stream reads from.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_source.h"
#include "either_form_model.h"

namespace tallow_fuzz {
namespace {

// Standard error until init() puts a duplicate here, so fail() can also report before that.
int g_report_fd = 2;
int g_memfd = -1;
int g_scratch_fd = -1;
std::string g_scratch_path;

}  // namespace

void fail(const char *file, int line, const std::string &what) {
  std::string text = std::string("\n*** fuzz check failed at ") + file + ":" +
                     std::to_string(line) + ": " + what + "\n";
  ssize_t ignored = ::write(g_report_fd, text.data(), text.size());
  (void)ignored;
  std::abort();
}

bool known(const char *finding) {
  // Built once from the environment. The added commas make whole names match: "a,bc" becomes
  // ",a,bc,", which contains ",bc," but not ",b,".
  static const std::string list = [] {
    const char *v = std::getenv("TALLOW_FUZZ_KNOWN");
    return "," + std::string(v ? v : "") + ",";
  }();
  return list.find("," + std::string(finding) + ",") != std::string::npos;
}

void init() {
  static bool done = false;
  if (done) return;
  done = true;
  // Takes the lowest free descriptor from 3 up, so closing descriptor 2 later leaves this one
  // open.
  g_report_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (g_report_fd < 0) g_report_fd = 2;
  g_memfd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (g_memfd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  g_scratch_fd = ::memfd_create("fuzz-output", MFD_CLOEXEC);
  if (g_scratch_fd < 0) std::abort();
  g_scratch_path = "/proc/self/fd/" + std::to_string(g_scratch_fd);
  // Standard output gets a buffer of its own, not one from the heap.
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  // The result is dropped; the call builds the static list now instead of in the middle of a run.
  known("");
}

// ---- inputs ---------------------------------------------------------------

namespace {

// Borrows the input bytes, which must outlive the stream; pos never passes size.
struct MemoryCookie {
  const uint8_t *data;
  std::size_t size, pos;
};

ssize_t cookie_read(void *c, char *buf, std::size_t n) {
  auto *m = static_cast<MemoryCookie *>(c);
  // With size 10 and pos 8, a request for 4096 bytes gives 2, and the next gives 0, which stdio
  // takes as end of file.
  std::size_t left = m->size - m->pos;
  if (n > left) n = left;
  std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return static_cast<ssize_t>(n);
}

int cookie_close(void *c) {
  delete static_cast<MemoryCookie *>(c);
  return 0;
}

}  // namespace

FILE *memory_stream(const uint8_t *data, std::size_t size) {
  cookie_io_functions_t io{};
  io.read = cookie_read;
  io.close = cookie_close;
  FILE *f = fopencookie(new MemoryCookie{data, size, 0}, "rb", io);
  if (f == nullptr) std::abort();
  return f;
}

FILE *file_stream(const uint8_t *data, std::size_t size) {
  // Without this, a 10-byte input after a 100-byte one would keep 90 old bytes at its end.
  if (::ftruncate(g_memfd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    // A write may take fewer bytes than asked, so the loop goes on from done.
    ssize_t n = ::pwrite(g_memfd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  // A description of its own, so each stream starts at offset 0.
  std::string self = "/proc/self/fd/" + std::to_string(g_memfd);
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  FILE *f = ::fdopen(fd, "rb");
  if (f == nullptr) std::abort();
  return f;
}

void read_model_from(FILE *stream, ModelRead &out) {
  {
    // The inner block destroys the source before its stream is closed.
    tallow::ByteSource source;
    source.attach(stream);
    out.failure = tallow::read_model(source, "fuzz input", out.records, out.binary,
                                     tallow::Checking::as_defined, [](const tallow::Error &) {});
  }
  std::fclose(stream);
}

// The writers write a descriptor's path through the descriptor itself, at
// its offset: each use starts the scratch file afresh.
const char *scratch_path() {
  // Truncating leaves the offset alone: after 50 bytes written, the next write would start at 50,
  // behind a gap of zeros.
  if (::ftruncate(g_scratch_fd, 0) != 0 || ::lseek(g_scratch_fd, 0, SEEK_SET) != 0) std::abort();
  return g_scratch_path.c_str();
}

std::string scratch_contents() {
  std::string out;
  char buf[1 << 16];
  off_t at = 0;
  ssize_t n;
  // pread leaves the descriptor's offset unmoved.
  while ((n = ::pread(g_scratch_fd, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// ---- checks ---------------------------------------------------------------

bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing bytes tells 0.0 from -0.0, which == would call equal.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool norm_is_right(const Document &d) {
  return same_bits(d.norm_sq, static_cast<double>(sprod_ssIO(d.features, d.features)));
}

bool same_set(const tallow::ExampleRecords &a, const tallow::ExampleRecords &b) {
  if (a.count != b.count || a.highest_feature != b.highest_feature) return false;
  for (int32_t i = 0; i < a.count; ++i) {
    const Document &x = a.docs[i], &y = b.docs[i];
    if (x.index != y.index || x.qid != y.qid || !same_bits(x.cost, y.cost) ||
        !same_bits(x.norm_sq, y.norm_sq) || !same_bits(a.labels[i], b.labels[i])) {
      return false;
    }
    // Starts at 1 to count the terminator: features 3, 7, 0 give 3 pairs.
    std::size_t len = 1;
    while (x.features[len - 1].feature != 0) ++len;
    if (std::memcmp(x.features, y.features, len * sizeof(FeaturePair)) != 0) return false;
  }
  return true;
}

bool same_failure(const tallow::Error &a, const tallow::Error &b) {
  return a.kind == b.kind && a.message == b.message && a.file == b.file && a.line == b.line &&
         a.offset == b.offset && a.sys_errno == b.sys_errno &&
         tallow::render(a) == tallow::render(b);
}

bool same_outcome(const std::optional<tallow::Error> &a, const std::optional<tallow::Error> &b) {
  if (a.has_value() != b.has_value()) return false;
  // Both are set or both empty here, so b can be dereferenced whenever a holds an error.
  return !a || same_failure(*a, *b);
}

bool prints_something(const tallow::Error &e) {
  const tallow::ErrorText t = tallow::render(e);
  // with_perror is enough alone, since perror prints the errno message even without a prefix.
  return t.with_perror || !t.stderr_text.empty() || !t.stdout_text.empty();
}

std::string describe(const std::optional<tallow::Error> &f) {
  if (!f) return "accepted";
  const tallow::ErrorText t = tallow::render(*f);
  return "rejected [" + f->what() + " @" + std::to_string(f->offset) + "] [perror '" +
         t.perror_text + "' errno " + std::to_string(t.perror_errno) + "] [stdout '" +
         t.stdout_text + "'] [stderr '" + t.stderr_text + "']";
}

}  // namespace tallow_fuzz
