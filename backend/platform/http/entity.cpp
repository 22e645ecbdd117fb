#include "platform/http/entity.hpp"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/compress/compress.hpp"
#include "platform/http/sealed_body.hpp"
#include "platform/sys/cpus.hpp"

namespace platform::http {

namespace {

constexpr std::size_t kCodingsApartFrom = 32 * 1024;

PublishedEntity::Form formOf(std::string bytes) {
  std::string etag = strongETag(bytes);
  auto sealed = SealedBody::of(bytes);
  return {std::move(bytes), std::move(etag), std::move(sealed)};
}

}  // namespace

std::shared_ptr<const PublishedEntity> PublishedEntity::make(
    std::string bytes, std::string contentType,
    std::chrono::system_clock::time_point lastModified) {
  return std::make_shared<const PublishedEntity>(Token{}, std::move(bytes), std::move(contentType),
                                                 lastModified);
}

PublishedEntity::PublishedEntity(Token, std::string bytes, std::string contentType,
                                 std::chrono::system_clock::time_point lastModified)
    : contentType_(std::move(contentType)),
      lastModified_(lastModified),
      lastModifiedDate_(formatHTTPDate(lastModified)) {
  bytes.shrink_to_fit();  // kept for the entity's life; encoders' estimates are generous
  identity_ = formOf(std::move(bytes));
}

void PublishedEntity::compress() const {
  std::call_once(compressing_, [this] {
    const std::string& plain = identity_.bytes;
    // Made once here rather than per answer; a form that does not shrink is dropped.
    const auto keep = [&](std::optional<std::string> coded) -> std::optional<Form> {
      if (!coded || coded->size() >= plain.size()) return std::nullopt;
      return formOf(std::move(*coded));
    };
    // A large document's two codings take milliseconds each, for which a
    // publication waits: side by side where there is a CPU for the second.
    // (Out of memory there, that form is not made, as when it fails.)
    std::optional<std::string> brotli;
    std::thread apart;
    if (plain.size() >= kCodingsApartFrom && sys::usableCpus() > 1) {
      try {
        apart = std::thread([&]() noexcept {
          try {
            brotli = compress::brotli(plain);
          } catch (const std::bad_alloc&) {
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: one after the other, as on one CPU.
      }
    }
    struct Joined {
      std::thread& thread;
      ~Joined() {
        if (thread.joinable()) thread.join();  // also when gzip's side throws
      }
    } joined{apart};
    gzip_ = keep(compress::gzip(plain));
    if (apart.joinable()) {
      apart.join();
    } else {
      brotli = compress::brotli(plain);
    }
    brotli_ = keep(std::move(brotli));
    compressed_.store(true, std::memory_order_release);
  });
}

const PublishedEntity::Form* PublishedEntity::form(Coding coding) const {
  if (coding == Coding::Identity) return &identity_;
  if (!compressed_.load(std::memory_order_acquire)) return nullptr;
  const std::optional<Form>& kept = coding == Coding::Gzip ? gzip_ : brotli_;
  return kept ? &*kept : nullptr;
}

Response PublishedEntity::answer(const Request& request, Response response) const {
  const Form* gzip = form(Coding::Gzip);
  const Form* brotli = form(Coding::Brotli);
  const Coding coding =
      chooseCoding(request.header("Accept-Encoding"), {gzip != nullptr, brotli != nullptr});
  const Form& chosen = coding == Coding::Gzip     ? *gzip
                       : coding == Coding::Brotli ? *brotli
                                                  : identity_;

  // Caches must keep the codings apart, whichever one this answer has.
  if (auto theirs = response.header("Vary")) {
    response.setHeader("Vary", std::string(*theirs) + ", Accept-Encoding");
  } else {
    response.setHeader("Vary", "Accept-Encoding");
  }
  response.body.reset();
  response.sealed.reset();
  if (unchanged(request, chosen.etag, lastModified_)) {
    response.status = 304;
    response.setHeader("ETag", std::string(chosen.etag));  // no body to tie a borrowed value to
    return response;
  }
  response.status = 200;
  if (coding == Coding::Gzip) response.setHeader("Content-Encoding", "gzip");
  if (coding == Coding::Brotli) response.setHeader("Content-Encoding", "br");
  response.setHeader("ETag", Borrowed{chosen.etag});
  response.setHeader("Last-Modified", Borrowed{lastModifiedDate_});
  response.setHeader("Content-Type", Borrowed{contentType_});
  // The body shares the entity, so it and the borrowed values stay valid
  // however long the write takes.
  response.body = std::shared_ptr<const std::string>(shared_from_this(), &chosen.bytes);
  response.sealed = chosen.sealed;
  return response;
}

}  // namespace platform::http
