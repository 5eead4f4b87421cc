#include "fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_source.h"
#include "either_form_model.h"

#include "pair_blocks.h"

namespace tallow_fuzz {
namespace {

int g_report_fd = 2;
int g_memfd = -1;
int g_scratch_fd = -1;
std::string g_scratch_path;

// ---- allocations made during a run --------------------------------------

// Open addressing over the block addresses. A slot belongs to the current
// run when its generation matches, so starting a run clears the table in
// O(1); `order` lists the slots in use so that ending one is cheap too.
constexpr std::size_t kSlots = std::size_t(1) << 22;
constexpr std::size_t kMaxTracked = kSlots / 2;

struct Slot {
  uintptr_t key;
  uint32_t generation;
  bool live;  // false: freed during the run (a tombstone for the probing)
};

Slot *g_slots = nullptr;
uint32_t *g_order = nullptr;
std::size_t g_tracked = 0;
uint32_t g_generation = 0;
std::atomic<bool> g_active{false};
std::size_t g_big_elsewhere = SIZE_MAX;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
thread_local bool t_owner = false;
thread_local bool t_untracked = false;  // the pool's own blocks

struct Lock {
  Lock() {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Lock() { g_lock.clear(std::memory_order_release); }
};

inline std::size_t slot_of(uintptr_t key) {
  return static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ull) & (kSlots - 1);
}

// Called by the sanitizer runtime inside malloc and free: must not allocate.
void on_malloc(const volatile void *ptr, std::size_t size) {
  if (!g_active.load(std::memory_order_relaxed) || ptr == nullptr || t_untracked) return;
  if (!t_owner && size < g_big_elsewhere) return;
  Lock lock;
  if (g_tracked >= kMaxTracked) return;  // beyond this the rest just leaks
  const uintptr_t key = reinterpret_cast<uintptr_t>(ptr);
  std::size_t i = slot_of(key);
  while (g_slots[i].generation == g_generation && g_slots[i].live) i = (i + 1) & (kSlots - 1);
  const bool fresh = g_slots[i].generation != g_generation;
  g_slots[i] = Slot{key, g_generation, true};
  if (fresh) g_order[g_tracked++] = static_cast<uint32_t>(i);
}

void on_free(const volatile void *ptr) {
  if (!g_active.load(std::memory_order_relaxed) || ptr == nullptr) return;
  const uintptr_t key = reinterpret_cast<uintptr_t>(ptr);
  Lock lock;
  for (std::size_t i = slot_of(key); g_slots[i].generation == g_generation;
       i = (i + 1) & (kSlots - 1)) {
    if (g_slots[i].live && g_slots[i].key == key) {
      g_slots[i].live = false;
      return;
    }
  }
}

// The text reader takes a fresh block of pairs for every read, however small
// the input. Under the address sanitizer each such block costs a megabyte of
// shadow writes when it is made and freed, which would slow the fuzzer down
// a hundredfold; so during a run blocks of exactly that size come from a
// pool and go back to it when the run ends. A block is still a heap block of
// its own, so running off its end is reported as before.
constexpr std::size_t kPooledSize = tallow::PairBlocks::kBlockBytes;
std::vector<void *> *g_pool = nullptr;
std::size_t g_pool_used = 0;

void *pool_take() {
  Lock lock;
  if (g_pool_used == g_pool->size()) {
    t_untracked = true;
    g_pool->push_back(std::malloc(kPooledSize));
    t_untracked = false;
    if (g_pool->back() == nullptr) std::abort();
  }
  return (*g_pool)[g_pool_used++];
}

}  // namespace
}  // namespace tallow_fuzz

extern "C" void *__real_my_mallocIO(size_t size);
extern "C" void *__wrap_my_mallocIO(size_t size) {
  using namespace tallow_fuzz;
  if (size == kPooledSize && g_active.load(std::memory_order_relaxed)) return pool_take();
  return __real_my_mallocIO(size);
}

namespace tallow_fuzz {

void fail(const char *file, int line, const std::string &what) {
  std::string text = std::string("\n*** fuzz check failed at ") + file + ":" + std::to_string(line) +
                     ": " + what + "\n";
  ssize_t ignored = ::write(g_report_fd, text.data(), text.size());
  (void)ignored;
  std::abort();
}

bool known(const char *finding) {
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
  g_slots = static_cast<Slot *>(std::calloc(kSlots, sizeof(Slot)));
  g_order = static_cast<uint32_t *>(std::calloc(kMaxTracked, sizeof(uint32_t)));
  g_pool = new std::vector<void *>();
  g_pool->reserve(1024);
  if (g_slots == nullptr || g_order == nullptr) std::abort();
  // Standard output gets a buffer that no run can take back: the first
  // message printed during a run would otherwise allocate it there.
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  known("");
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

Reclaim::Reclaim(std::size_t big_elsewhere, bool small_here) {
  Lock lock;
  ++g_generation;
  if (g_generation == 0) {  // wrapped: old stamps could look current
    std::memset(g_slots, 0, kSlots * sizeof(Slot));
    g_generation = 1;
  }
  g_tracked = 0;
  g_big_elsewhere = big_elsewhere;
  t_owner = small_here;
  g_active.store(true);
}

Reclaim::~Reclaim() {
  g_active.store(false);
  t_owner = false;
  for (std::size_t n = 0; n < g_tracked; ++n) {
    Slot &s = g_slots[g_order[n]];
    if (s.live) {
      s.live = false;
      std::free(reinterpret_cast<void *>(s.key));
    }
  }
  g_tracked = 0;
  g_pool_used = 0;
}

// ---- inputs ---------------------------------------------------------------

namespace {

struct MemoryCookie {
  const uint8_t *data;
  std::size_t size, pos;
};

ssize_t cookie_read(void *c, char *buf, std::size_t n) {
  auto *m = static_cast<MemoryCookie *>(c);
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
  if (::ftruncate(g_memfd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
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
    tallow::ByteSource source;
    source.attach(stream);
    out.failure = tallow::read_model(source, "fuzz input", out.model, out.binary);
  }
  std::fclose(stream);
}

const char *scratch_path() { return g_scratch_path.c_str(); }

std::string scratch_contents() {
  std::string out;
  char buf[1 << 16];
  off_t at = 0;
  ssize_t n;
  while ((n = ::pread(g_scratch_fd, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// ---- checks ---------------------------------------------------------------

bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool norm_is_right(const Document &d) {
  return same_bits(d.norm_sq, static_cast<double>(sprod_ssIO(d.features, d.features)));
}

bool same_set(const tallow::ExampleSet &a, const tallow::ExampleSet &b) {
  if (a.count != b.count || a.highest_feature != b.highest_feature) return false;
  for (int32_t i = 0; i < a.count; ++i) {
    const Document &x = a.docs[i], &y = b.docs[i];
    if (x.index != y.index || x.qid != y.qid || !same_bits(x.cost, y.cost) ||
        !same_bits(x.norm_sq, y.norm_sq) || !same_bits(a.labels[i], b.labels[i])) {
      return false;
    }
    std::size_t len = 1;
    while (x.features[len - 1].feature != 0) ++len;
    if (std::memcmp(x.features, y.features, len * sizeof(FeaturePair)) != 0) return false;
  }
  return true;
}

bool same_failure(const tallow::Failure &a, const tallow::Failure &b) {
  return a.perror_text == b.perror_text && a.err == b.err && a.stdout_text == b.stdout_text &&
         a.stderr_text == b.stderr_text;
}

bool same_outcome(const std::optional<tallow::Failure> &a, const std::optional<tallow::Failure> &b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_failure(*a, *b);
}

std::string describe(const std::optional<tallow::Failure> &f) {
  if (!f) return "accepted";
  return "rejected [perror '" + f->perror_text + "' errno " + std::to_string(f->err) +
         "] [stdout '" + f->stdout_text + "'] [stderr '" + f->stderr_text + "']";
}

}  // namespace tallow_fuzz
