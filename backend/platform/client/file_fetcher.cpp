/*
 * Answers file: URLs by reading the file on a reader thread and passes other URLs to the wrapped
 * fetcher. get() queues the request and wakes run(), which takes the whole queue and calls
 * readFileURL for each entry. The mutex guards the queue and the stop flag that the destructor
 * sets before it joins the thread.
 */
#include "platform/client/file_fetcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstring>

#include "platform/text/text.hpp"

namespace platform::client {

namespace {

bool isFileURL(std::string_view url) {
  return platform::text::startsWithIgnoringAsciiCase(url, "file:");
}

// The system's reason, taken before anything else can change errno.
Result failed(const char* what, const std::string& path) {
  const int error = errno;
  Result r;
  r.error = std::string(what) + " " + path + ": " + std::strerror(error);
  return r;
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Result readFileURL(std::string_view url, std::size_t maxBytes) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::file) {
    Result r;
    r.error = "not a file URL: " + std::string(url);
    return r;
  }
  const std::string path = parsed->path();
  // Not blocking: a named pipe would otherwise hold the open until a writer came.
  Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return failed("open", path);
  struct stat info {};
  // Asked of the descriptor, not the path, so the file checked is the file read.
  if (fstat(file.fd, &info) != 0) return failed("stat", path);
  if (!S_ISREG(info.st_mode)) {
    Result r;
    r.error = "open " + path + ": not a regular file";
    return r;
  }
  Result r;
  r.kind = Result::Kind::Complete;
  r.status = 200;
  r.reason = "OK";
  // One byte past the cap tells a file that passes it from one that fills it.
  r.body.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), maxBytes) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == r.body.size()) {
      if (have > maxBytes) break;
      // `have` is between 1 and maxBytes here, so the buffer grows each time and read() is not
      // given zero room, which would look like the end.
      r.body.resize(std::min(have * 2, maxBytes + 1));  // the file grew since fstat
    }
    const ssize_t n = read(file.fd, r.body.data() + have, r.body.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  r.body.resize(std::min(have, maxBytes));
  if (have > maxBytes) {
    r.kind = Result::Kind::Incomplete;
    r.error = "body longer than " + std::to_string(maxBytes) + " bytes";
  }
  return r;
}

FileFetcher::~FileFetcher() {
  {
    // Set under the mutex, so run() cannot test the flag, miss it and then sleep through the
    // notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void FileFetcher::get(std::string url, platform::client::Callback done) {
  if (!isFileURL(url)) return inner_.get(std::move(url), std::move(done));
  std::lock_guard lock(mutex_);
  // Checked under the mutex, so two first callers cannot both start a thread.
  if (!reader_.joinable()) reader_ = std::thread([this] { run(); });
  queue_.emplace_back(std::move(url), std::move(done));
  wake_.notify_all();
}

void FileFetcher::run() {
  for (;;) {
    std::deque<std::pair<std::string, platform::client::Callback>> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // A stop with work still queued goes on to answer it.
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    // Run without the lock, so get() does not wait for a read and a callback may call get() again.
    for (auto& [url, done] : batch) done(readFileURL(url, maxBytes_));
  }
}

}  // namespace platform::client
