/*
 * Copies bytes into a memory file and seals it, while a process-wide count follows each body from
 * constructor to destructor.
 */
#include "platform/http/sealed_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::http {

namespace {

// Relaxed ordering is enough: the count is a statistic and orders no other memory.
std::atomic<std::size_t> held{0};

}  // namespace

std::size_t SealedBody::bytesHeld() {
  return held.load(std::memory_order_relaxed);
}

SealedBody::SealedBody(int fd, std::size_t size) : fd_(fd), size_(size) {
  held.fetch_add(size_, std::memory_order_relaxed);
}

std::shared_ptr<const SealedBody> SealedBody::of(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  int fd = ::memfd_create("http-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Owns the descriptor from here on, so every early return below closes it and takes its size off
  // the count.
  auto body = std::make_shared<const SealedBody>(fd, bytes.size());
  for (std::size_t written = 0; written < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A write may be partial or interrupted, and then resumes where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    written += static_cast<std::size_t>(n);
  }
  // Sealed, the bytes can no more change under an answer being sent.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return nullptr;
  }
  return body;
}

SealedBody::~SealedBody() {
  held.fetch_sub(size_, std::memory_order_relaxed);
  ::close(fd_);
}

}  // namespace platform::http
