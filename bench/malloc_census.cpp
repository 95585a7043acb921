// Heap census of a running process, loaded with LD_PRELOAD (bench/relay_bench.py --census uses it
// on the agent to tell what an idle relayed connection keeps on the heap).
//
//   SIGUSR1  forget what was recorded and start recording every allocation made from now on;
//   SIGUSR2  write the allocations recorded since SIGUSR1 that are still live, grouped by call
//            stack, to $MALLOC_CENSUS_OUT (default /tmp/malloc-census.<pid>), and stop recording.
//
// Each line of the output: "<live count> <live bytes> <module>+<offset> ..." (innermost frame
// first, the allocator's own frames left out); symbolise with addr2line -f -C -e <module>.
// Sizes are the usable sizes of the chunks (malloc_usable_size), so they include the rounding
// of the allocator but not its 8-byte chunk headers.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr int kDepth = 10;   // frames kept per stack (after the ones of this file)
constexpr int kSkip = 2;     // this file's own frames
constexpr int kPtrBits = 21;
constexpr size_t kPtrSlots = size_t(1) << kPtrBits;  // live allocations tracked at most
constexpr size_t kStackSlots = size_t(1) << 16;  // distinct stacks at most

struct PtrSlot {
  uintptr_t ptr;  // 0: empty, 1: deleted
  uint32_t stack;
  uint32_t size;
};

struct StackSlot {
  uint64_t hash;
  void* frames[kDepth];
  int depth;
  int64_t count;
  int64_t bytes;
};

PtrSlot* ptrs;
StackSlot* stacks;
std::atomic<bool> recording{false};
std::atomic<int> dumpRequest{0};  // 1: reset and start, 2: dump and stop
std::atomic_flag lock = ATOMIC_FLAG_INIT;
thread_local bool inside = false;

struct Guard {
  Guard() { while (lock.test_and_set(std::memory_order_acquire)) {} }
  ~Guard() { lock.clear(std::memory_order_release); }
};

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

size_t ptrIndex(uintptr_t p) { return (mix(0, p) * 0x9E3779B97F4A7C15ull) >> (64 - kPtrBits); }

uint32_t stackId(void** frames, int depth) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) h = mix(h, reinterpret_cast<uintptr_t>(frames[i]));
  h |= 1;
  for (size_t k = 0, i = h % kStackSlots; k < kStackSlots; ++k, i = (i + 1) % kStackSlots) {
    StackSlot& s = stacks[i];
    if (s.hash == h && s.depth == depth && std::memcmp(s.frames, frames, sizeof(void*) * size_t(depth)) == 0)
      return uint32_t(i);
    if (s.hash == 0) {
      s.hash = h;
      s.depth = depth;
      std::memcpy(s.frames, frames, sizeof(void*) * size_t(depth));
      return uint32_t(i);
    }
  }
  return 0;
}

void record(void* p) {
  if (!p || !recording.load(std::memory_order_relaxed) || inside) return;
  inside = true;
  void* frames[kDepth + kSkip];
  const int n = backtrace(frames, kDepth + kSkip);
  const int depth = n > kSkip ? n - kSkip : 0;
  const size_t size = malloc_usable_size(p);
  {
    Guard g;
    const uint32_t id = stackId(frames + kSkip, depth);
    for (size_t k = 0, i = ptrIndex(uintptr_t(p)); k < kPtrSlots; ++k, i = (i + 1) & (kPtrSlots - 1)) {
      if (ptrs[i].ptr <= 1) {
        ptrs[i] = {uintptr_t(p), id, uint32_t(size)};
        stacks[id].count += 1;
        stacks[id].bytes += int64_t(size);
        break;
      }
    }
  }
  inside = false;
}

void forget(void* p) {
  if (!p || !recording.load(std::memory_order_relaxed)) return;
  Guard g;
  for (size_t k = 0, i = ptrIndex(uintptr_t(p)); k < kPtrSlots; ++k, i = (i + 1) & (kPtrSlots - 1)) {
    if (ptrs[i].ptr == 0) return;
    if (ptrs[i].ptr == uintptr_t(p)) {
      stacks[ptrs[i].stack].count -= 1;
      stacks[ptrs[i].stack].bytes -= ptrs[i].size;
      ptrs[i].ptr = 1;
      return;
    }
  }
}

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

void dump() {
  recording.store(false);
  char path[256];
  const char* out = std::getenv("MALLOC_CENSUS_OUT");
  if (out && *out) std::snprintf(path, sizeof path, "%s", out);
  else std::snprintf(path, sizeof path, "/tmp/malloc-census.%d", int(getpid()));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  Guard g;
  char line[4096];
  for (size_t i = 0; i < kStackSlots; ++i) {
    const StackSlot& s = stacks[i];
    if (s.hash == 0 || s.count <= 0) continue;
    int len = std::snprintf(line, sizeof line, "%lld %lld", (long long)s.count, (long long)s.bytes);
    for (int f = 0; f < s.depth && len < int(sizeof line) - 300; ++f) {
      Dl_info info{};
      if (dladdr(s.frames[f], &info) && info.dli_fname) {
        // A return address: the call is one byte before it.
        len += std::snprintf(line + len, sizeof line - size_t(len), " %s+%#lx", info.dli_fname,
                             (unsigned long)(uintptr_t(s.frames[f]) - uintptr_t(info.dli_fbase) - 1));
      } else {
        len += std::snprintf(line + len, sizeof line - size_t(len), " ?+%p", s.frames[f]);
      }
    }
    line[len++] = '\n';
    writeAll(fd, line, size_t(len));
  }
  ::close(fd);
}

void* watcher(void*) {
  inside = true;  // nothing this thread allocates is recorded
  for (;;) {
    const int req = dumpRequest.exchange(0);
    if (req == 1) {
      Guard g;
      std::memset(ptrs, 0, sizeof(PtrSlot) * kPtrSlots);
      std::memset(stacks, 0, sizeof(StackSlot) * kStackSlots);
      recording.store(true);
    } else if (req == 2) {
      dump();
    }
    ::usleep(20000);
  }
  return nullptr;
}

void onSignal(int sig) { dumpRequest.store(sig == SIGUSR1 ? 1 : 2); }

__attribute__((constructor)) void start() {
  ptrs = static_cast<PtrSlot*>(mmap(nullptr, sizeof(PtrSlot) * kPtrSlots, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  stacks = static_cast<StackSlot*>(mmap(nullptr, sizeof(StackSlot) * kStackSlots, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (ptrs == MAP_FAILED || stacks == MAP_FAILED) return;
  inside = true;
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, not inside an allocation
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
  pthread_t t;
  pthread_create(&t, nullptr, watcher, nullptr);
  pthread_detach(t);
  inside = false;
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  record(p);
  return p;
}

void free(void* p) {
  forget(p);
  __libc_free(p);
}

void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  record(p);
  return p;
}

void* realloc(void* old, size_t n) {
  forget(old);
  void* p = __libc_realloc(old, n);
  record(p);
  return p;
}

void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  record(p);
  return p;
}

void* aligned_alloc(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  record(p);
  return p;
}

int posix_memalign(void** out, size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  record(p);
  *out = p;
  return 0;
}

}  // extern "C"
