#pragma once
// A document made once and answered many times (a list, a feed, a page's
// file): its bytes in each content coding worth keeping, each form with its
// strong entity tag and its copy in a sealed memory file, the time it was
// last modified, and the one way to answer a request with it. It never
// changes once made, except that its compressed forms may be added later,
// once, so that the plain form can go out before they are ready.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/message.hpp"
#include "platform/http/negotiate.hpp"

namespace platform::http {

class PublishedEntity : public std::enable_shared_from_this<PublishedEntity> {
 public:
  // The entity's bytes in one content coding.
  struct Form {
    std::string bytes;
    std::string etag;  // strong, of these bytes
    // The bytes again where the kernel sends them without a copy; null where
    // the system has no sealed memory files.
    std::shared_ptr<const SealedBody> sealed;
  };

  // The identity form only; compress() adds the others.
  static std::shared_ptr<const PublishedEntity> make(
      std::string bytes, std::string contentType,
      std::chrono::system_clock::time_point lastModified);

  // Makes the gzip and brotli forms (each kept only when smaller than the
  // identity bytes) and offers them to every answer from then on. The work
  // is done once, by the first caller; the others wait for it. Any thread,
  // while answers are being made.
  void compress() const;

  // The answer to `request`, whatever its method (HEAD gets the same answer,
  // whose body the server leaves out). `response` brings the caller's own
  // headers (Cache-Control, CORS and the like); they go on every answer, the
  // 304 included, ahead of the entity's own, and a Vary of the caller's is
  // kept beside Accept-Encoding. Its status and body are replaced.
  //   200: Vary, Content-Encoding (unless identity), ETag, Last-Modified,
  //        Content-Type; the chosen form's bytes and sealed copy, which live as
  //        long as the answer does.
  //   304 (If-None-Match names the chosen form's tag, or without that field,
  //        If-Modified-Since is not before Last-Modified): Vary and ETag.
  // Accept-Encoding is weighed by chooseCoding among the forms made so far.
  Response answer(const Request& request, Response response = Response()) const;

  const Form& identity() const { return identity_; }
  const std::string& bytes() const { return identity_.bytes; }
  // The form of `coding`, or null when it was not kept or is not made yet.
  const Form* form(Coding coding) const;
  const std::string& contentType() const { return contentType_; }
  std::chrono::system_clock::time_point lastModified() const { return lastModified_; }
  const std::string& lastModifiedDate() const { return lastModifiedDate_; }  // as an HTTP-date

  // For make() alone (through make_shared).
  struct Token {
    explicit Token() = default;
  };
  PublishedEntity(Token, std::string bytes, std::string contentType,
                  std::chrono::system_clock::time_point lastModified);

 private:
  Form identity_;
  std::string contentType_;
  std::chrono::system_clock::time_point lastModified_;
  std::string lastModifiedDate_;

  // Written once by compress() before `compressed_` is set; read only after it is seen set.
  mutable std::once_flag compressing_;
  mutable std::optional<Form> gzip_, brotli_;
  mutable std::atomic<bool> compressed_{false};
};

}  // namespace platform::http
