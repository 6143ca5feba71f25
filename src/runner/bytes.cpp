#include "runner/bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace palaver::runner {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Blocks from this size on are mapped by us, aligned to huge pages.
constexpr std::size_t kMapped = 2 * kHugePage;

std::size_t roundUp(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// `size` bytes (a multiple of kHugePage) aligned to a huge page. A transcript of megabytes in
// 4 KiB pages costs thousands of page faults to fill once; in huge pages, a handful.
char* mapHuge(std::size_t size) {
  std::size_t span = size + kHugePage;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  auto aligned = roundUp(begin, kHugePage);
  if (aligned > begin) ::munmap(p, aligned - begin);
  std::size_t tail = begin + span - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

// Fresh pages come zeroed by the kernel, which for megabytes per run is a cost of its own.
// Runs execute one at a time, so two kept blocks (a run's output and the transcript read
// after it) serve them all, and what is kept stays bounded by the largest transcript.
class BlockCache {
 public:
  // A kept block of at least `size` bytes (its size in `*got`), or a new one.
  char* take(std::size_t size, std::size_t* got) {
    {
      std::lock_guard guard(mutex_);
      for (auto& b : blocks_) {
        if (b.data && b.size >= size) {
          *got = b.size;
          return std::exchange(b.data, nullptr);
        }
      }
    }
    *got = size;
    return mapHuge(size);
  }

  void give(char* data, std::size_t size) {
    {
      std::lock_guard guard(mutex_);
      Block* smallest = &blocks_[0];
      for (auto& b : blocks_) {
        if (!b.data || b.size < smallest->size) smallest = &b;
        if (!b.data) break;
      }
      if (!smallest->data || smallest->size < size) {
        std::swap(smallest->data, data);
        std::swap(smallest->size, size);
      }
    }
    if (data) ::munmap(data, size);
  }

 private:
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
  };
  std::mutex mutex_;
  std::array<Block, 2> blocks_;
};

BlockCache& blockCache() {
  static auto* cache = new BlockCache;  // never destroyed: blocks may come back at exit
  return *cache;
}

}  // namespace

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Bytes::~Bytes() {
  release();
}

void Bytes::release() {
  if (capacity_ >= kMapped) {
    blockCache().give(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void Bytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity < kMapped) {
    void* grown = std::realloc(data_, capacity);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return;
  }
  char* grown = blockCache().take(roundUp(capacity, kHugePage), &capacity);
  if (size_ > 0) std::memcpy(grown, data_, size_);
  release();
  data_ = grown;
  capacity_ = capacity;
}

std::span<char> Bytes::room(std::size_t atLeast) {
  if (capacity_ - size_ < atLeast) reserve(std::max(capacity_ * 2, size_ + atLeast));
  return {data_ + size_, capacity_ - size_};
}

Error readWhole(const std::string& path, Bytes* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  struct stat st {};
  // Room beyond the size, so that the read that finds the end needs no growing.
  constexpr std::size_t kSlack = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out->reserve(static_cast<std::size_t>(st.st_size) + kSlack);
  }
  for (;;) {
    auto room = out->room(kSlack);
    ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    if (n == 0) break;
    out->grew(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace palaver::runner
