#pragma once
// How the server puts an answer whose body lives in a sealed memory file on
// the socket: the header, then the body by tee and splice from pipes of the
// loop thread's own, or by sendfile. (Every other answer is copied out by
// Beast's serializer in the session.) Written by hand because Asio and Beast
// have no sendfile.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::http {

class SealedBody;

// SIGPIPE blocked on the calling thread for the object's life. sendfile and
// splice have no MSG_NOSIGNAL: to a client that has gone they raise SIGPIPE,
// which would end the process, so the loop threads keep it blocked while
// they serve.
// Descriptors each loop thread may hold for good once it has sent a large
// sealed body: its page pipes, two ends each.
inline constexpr std::size_t kPagePipeDescriptors = 8;

class PipeSignalBlocked {
 public:
  PipeSignalBlocked();
  ~PipeSignalBlocked();
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

 private:
  sigset_t old_;
};

// One sealed answer under way: its header, then its body from the file.
class SealedSender {
 public:
  enum class Progress { Done, Blocked, Failed };

  // `head` stays valid until the first send() returns (see keepHead).
  void start(std::string_view head, std::shared_ptr<const SealedBody> body);
  // Sends what the socket takes. Blocked: wait until it is writable and call
  // again; Failed: the client has gone.
  Progress send(int socket);
  void reset();

 private:
  ssize_t sendBody(int socket);

  std::shared_ptr<const SealedBody> body_;
  std::string ownHead_;  // the header, once it has to outlive the buffer it was framed in
  const char* head_ = nullptr;
  std::size_t headSize_ = 0;
  std::size_t headSent_ = 0;
  off_t fileOffset_ = 0;
};

}  // namespace platform::http
