#pragma once
// Answer bytes written once into a sealed memory file, so that the kernel can
// send them from its own pages (sendfile) instead of copying ours into socket
// buffers on every answer. Worth it for a large body sent many times.

#include <cstddef>
#include <memory>
#include <string_view>

namespace platform::http {

class SealedBody {
 public:
  // Null for no bytes, or where the kernel offers no sealed memory files:
  // the answer then goes out from its body as usual.
  static std::shared_ptr<const SealedBody> of(std::string_view bytes);

  // Bytes held by every sealed body alive in the process: shared memory,
  // which the process's resident set does not count.
  static std::size_t bytesHeld();

  SealedBody(int fd, std::size_t size);
  SealedBody(const SealedBody&) = delete;
  SealedBody& operator=(const SealedBody&) = delete;
  ~SealedBody();

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }

 private:
  int fd_;
  std::size_t size_;
};

}  // namespace platform::http
