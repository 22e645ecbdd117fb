#include "platform/http/body_senders.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>

#include "platform/http/sealed_body.hpp"

namespace platform::http {

namespace {

const sigset_t& pipeSignal() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    return s;
  }();
  return set;
}

// Takes back a SIGPIPE pending on this thread, which must have it blocked.
void takeBackPipeSignal() {
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec now{};
    sigtimedwait(&pipeSignal(), nullptr, &now);
  }
}

// The pages of the large sealed bodies one loop thread sends, held in pipes
// of its own. sendfile looks every 4 KiB page of a memory file up again on
// each answer, the dearest step of a large answer; tee(2) hands the pages
// already in a pipe on by reference, so that a body is one tee and one
// splice. Each thread holds its own copy of the pages, whose reference
// counts other threads' answers then leave alone, and needs no lock.
//
// The pipes are made together, on the thread's first such answer, and then
// refilled, never replaced: a fixed set of descriptors per thread.
class PagePipes {
 public:
  // Smaller bodies are a page or few, as cheap to look up as to tee.
  static constexpr std::size_t kSmallest = 16 * 1024;

  static PagePipes& ofThisThread() {
    thread_local PagePipes pipes;
    return pipes;
  }

  PagePipes() = default;
  PagePipes(const PagePipes&) = delete;
  PagePipes& operator=(const PagePipes&) = delete;
  ~PagePipes() { closeAll(); }

  // Puts the whole of `body` into the outgoing pipe: false when it cannot
  // (small, too large for a pipe, out of descriptors), and nothing is then staged.
  bool stage(const std::shared_ptr<const SealedBody>& body) {
    if (body->size() < kSmallest || body->size() >= tooLarge_ || !ready()) return false;
    Held* held = find(body);
    if (held == nullptr) held = hold(body);
    if (held == nullptr) return false;
    if (!outgoing_.fits(body->size())) {
      tooLarge_ = body->size();
      return false;
    }
    ssize_t copied = ::tee(held->pipe.out, outgoing_.in, body->size(), SPLICE_F_NONBLOCK);
    if (copied > 0) staged_ = static_cast<std::size_t>(copied);
    if (copied == static_cast<ssize_t>(body->size())) return true;
    discard();
    return false;
  }

  // Sends staged bytes to `socket`; what a splice returns.
  ssize_t send(int socket) {
    ssize_t sent = ::splice(outgoing_.out, nullptr, socket, nullptr, staged_, SPLICE_F_NONBLOCK);
    if (sent > 0) staged_ -= static_cast<std::size_t>(sent);
    return sent;
  }

  // Drops what is still staged, so that the next answer starts empty.
  void discard() {
    if (!empty(outgoing_, staged_)) closeAll();  // cannot happen; made afresh next time
    staged_ = 0;
  }

 private:
  struct Pipe {
    int out = -1, in = -1;  // read and write ends
    std::size_t capacity = 0;

    bool open() {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      out = ends[0];
      in = ends[1];
      capacity = static_cast<std::size_t>(std::max(0, ::fcntl(in, F_GETPIPE_SZ)));
      return true;
    }
    // Room for `size` bytes: a pipe holds a page per slot, however few bytes it holds.
    bool fits(std::size_t size) {
      if (capacity >= size) return true;
      if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
      int got = ::fcntl(in, F_SETPIPE_SZ, static_cast<int>(size));
      if (got < 0) return false;
      capacity = static_cast<std::size_t>(got);
      return capacity >= size;
    }
    void close() {
      if (out >= 0) ::close(out);
      if (in >= 0) ::close(in);
      out = in = -1;
      capacity = 0;
    }
  };

  struct Held {
    std::weak_ptr<const SealedBody> body;
    std::size_t size = 0;  // bytes in the pipe
    unsigned lastUse = 0;
    Pipe pipe;
  };

  bool ready() {
    if (outgoing_.out >= 0) return true;
    // Out of descriptors, say: sendfile serves meanwhile, and a second later
    // the pipes are tried again.
    std::time_t now = std::time(nullptr);
    if (now == lastTry_) return false;
    lastTry_ = now;
    bool made = sink() >= 0 && outgoing_.open();
    for (Held& held : held_) made = made && held.pipe.open();
    if (!made) closeAll();
    return made;
  }

  void closeAll() {
    for (Held& held : held_) {
      held.pipe.close();
      held.body.reset();
      held.size = 0;
    }
    outgoing_.close();
  }

  // Compared by owner, which costs no atomic operation: a body's control
  // block lives while a weak pointer to it does, so no other body can have it.
  Held* find(const std::shared_ptr<const SealedBody>& body) {
    for (Held& held : held_) {
      if (!held.body.owner_before(body) && !body.owner_before(held.body)) {
        held.lastUse = ++clock_;
        return &held;
      }
    }
    return nullptr;
  }

  // Refills the pipe of a body gone, or else of the one used longest ago.
  Held* hold(const std::shared_ptr<const SealedBody>& body) {
    Held* slot = &held_[0];
    for (Held& held : held_) {
      if (held.body.expired()) {
        slot = &held;
        break;
      }
      if (held.lastUse < slot->lastUse) slot = &held;
    }
    slot->body.reset();
    if (!empty(slot->pipe, slot->size)) {
      closeAll();
      return nullptr;
    }
    slot->size = 0;
    if (!slot->pipe.fits(body->size())) {
      tooLarge_ = body->size();  // past the system's pipe size limit: not tried again
      return nullptr;
    }
    // Copied in, not spliced from the file, so that the pages are this thread's own.
    char chunk[16 * 1024];
    for (std::size_t offset = 0; offset < body->size();) {
      ssize_t n = ::pread(body->fd(), chunk, std::min(sizeof(chunk), body->size() - offset),
                          static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(slot->pipe.in, chunk, static_cast<std::size_t>(n))) {
        empty(slot->pipe, offset + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return nullptr;
      }
      offset += static_cast<std::size_t>(n);
      slot->size = offset;
    }
    slot->body = body;
    slot->lastUse = ++clock_;
    return slot;
  }

  static bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Drops the `size` bytes in `pipe` into /dev/null, which costs no copy.
  static bool empty(Pipe& pipe, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::splice(pipe.out, nullptr, sink(), nullptr, size, SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // One for the process, never closed.
  static int sink() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  }

  // A list's answer comes in up to three codings.
  std::array<Held, 3> held_;
  Pipe outgoing_;
  static_assert(2 * (std::tuple_size_v<decltype(held_)> + 1) == kPagePipeDescriptors);
  std::size_t staged_ = 0;
  unsigned clock_ = 0;
  std::time_t lastTry_ = 0;
  std::size_t tooLarge_ =
      std::numeric_limits<std::size_t>::max();  // bodies this large go by sendfile
};

}  // namespace

PipeSignalBlocked::PipeSignalBlocked() {
  pthread_sigmask(SIG_BLOCK, &pipeSignal(), &old_);
}
PipeSignalBlocked::~PipeSignalBlocked() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SealedSender::start(std::string_view head, std::shared_ptr<const SealedBody> body) {
  body_ = std::move(body);
  head_ = head.data();
  headSize_ = head.size();
  headSent_ = 0;
  fileOffset_ = 0;
}

void SealedSender::reset() {
  body_.reset();
  head_ = nullptr;
  headSize_ = headSent_ = 0;
  ownHead_ = std::string();
}

// The header with MSG_MORE, so that it leaves in one segment with the start
// of the body, then the body straight from the sealed file's pages.
SealedSender::Progress SealedSender::send(int socket) {
  for (;;) {
    ssize_t sent;
    if (headSent_ < headSize_) {
      sent = ::send(socket, head_ + headSent_, headSize_ - headSent_,
                    MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) headSent_ += static_cast<std::size_t>(sent);
    } else if (static_cast<std::size_t>(fileOffset_) < body_->size()) {
      sent = sendBody(socket);
    } else {
      return Progress::Done;
    }
    if (sent > 0) continue;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Other answers of this thread reuse the buffer the header was framed in meanwhile.
      if (headSent_ < headSize_ && head_ != ownHead_.data()) {
        ownHead_.assign(head_, headSize_);
        head_ = ownHead_.data();
      }
      return Progress::Blocked;
    }
    return Progress::Failed;
  }
}

// A SIGPIPE that a send cut short raised is taken back here, so none stays
// pending on the loop thread, which has it blocked (PipeSignalBlocked).
ssize_t SealedSender::sendBody(int socket) {
  const std::size_t wanted = body_->size() - static_cast<std::size_t>(fileOffset_);
  ssize_t sent;
  auto& pipes = PagePipes::ofThisThread();
  if (fileOffset_ == 0 && pipes.stage(body_)) {
    sent = pipes.send(socket);
    const int error = errno;
    // What the socket did not take goes out by sendfile once it has room.
    pipes.discard();
    errno = error;
    if (sent > 0) fileOffset_ += sent;
  } else {
    sent = ::sendfile(socket, body_->fd(), &fileOffset_, wanted);
  }
  // Also after a partial send: the bytes count, and the signal is pending all the same.
  const bool cutShort = sent < 0 ? errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR
                                 : static_cast<std::size_t>(sent) < wanted;
  if (cutShort) {
    const int error = errno;
    takeBackPipeSignal();
    errno = error;
  }
  return sent;
}

}  // namespace platform::http
