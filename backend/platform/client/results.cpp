/*
 * Turns the end of a curl transfer into a Result and hands it to the caller. The loop collects
 * finished transfers from the multi handle; each is either aimed at its redirect target and
 * launched again on the same handle, or given an outcome. The transfer is then released before its
 * callback runs, so anything the Result needs from the handle must be read earlier.
 */
#include "platform/client/results.hpp"

#include <boost/beast/http/status.hpp>
#include <new>
#include <utility>

#include "platform/client/lane.hpp"

namespace platform::client::detail {

namespace {

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string standardReason(unsigned status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return std::string(text);
}

std::string effectiveUrl(Transfer* t) {
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

// The cause in our own words where libcurl's would mislead.
std::string errorText(Transfer* t, CURLcode rc) {
  // Our own record comes first: libcurl knows of a refusal or a failed allocation in a callback
  // only as a general error code.
  if (!t->refused.empty()) return t->refused;
  if (t->outOfMemory) return "out of memory";
  // libcurl reports a header line past its 100 KiB bound as running out of memory.
  if (rc == CURLE_OUT_OF_MEMORY && !t->headersDone) return "header too large (a line past 100 KiB)";
  return t->error[0] != '\0' ? std::string(t->error) : std::string(curl_easy_strerror(rc));
}

// SMTP: a reply code of the server's own is an answer, even when libcurl
// counts it a failure (a recipient refused with 550); one that is not a
// refusal (a 250 before STARTTLS was found missing) is not.
Result mailResult(Transfer* t, CURLcode rc, long code) {
  // With a failing rc, 550 gives Complete with both status and error set, while 250 falls through
  // to noAnswer; so does a timeout, even after a 450.
  if (rc == CURLE_OK || (code >= 400 && code < 600 && rc != CURLE_OPERATION_TIMEDOUT)) {
    Result r;
    r.kind = Result::Kind::Complete;
    r.status = static_cast<unsigned>(code);
    if (rc != CURLE_OK) r.error = t->method + " " + effectiveUrl(t) + ": " + errorText(t, rc);
    return r;
  }
  return noAnswer(effectiveUrl(t), errorText(t, rc), t->method);
}

}  // namespace

Result noAnswer(const std::string& url, const std::string& why, std::string_view method) {
  Result r;
  r.error.append(method).append(" ").append(url).append(": ").append(why);
  return r;
}

Result failure(std::exception_ptr cause) {
  Result r;
  // Rethrown only to sort it by type; both texts have at most 14 characters, which common
  // std::string implementations store inline.
  try {
    std::rethrow_exception(cause);
  } catch (const std::bad_alloc&) {
    r.error = "out of memory";
  } catch (...) {
    r.error = "internal error";
  }
  return r;
}

void Lane::onDone(Transfer* t, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  bool timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  if (t->mail) return complete(t, mailResult(t, rc, status));
  // rc need not be CURLE_OK: once the headers are whole, a redirect is followed even if its body
  // failed, unless time ran out.
  if (t->headersDone && !timedOut && !t->sending && isRedirect(status)) {
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    // Null when the answer named no target; such a 3xx is then reported like an ordinary answer.
    if (location != nullptr) {
      if (t->requests >= options.maxRequests)
        return complete(
            t, noAnswer(effectiveUrl(t),
                        "stopped after " + std::to_string(options.maxRequests) + " redirects"));
      // Copied because the text belongs to the easy handle, which is about to be aimed elsewhere.
      std::string next = location;
      curl_multi_remove_handle(multi, t->easy);
      // Raised before the launch, since the connection checks judge a hop by this number: the
      // first redirect runs as request 2.
      ++t->requests;
      if (std::string error; !aim(t, next, error)) return complete(t, noAnswer(next, error));
      t->headers.clear();
      return launch(t, next);
    }
  }
  Result r;
  if (rc == CURLE_OK) {
    r.kind = Result::Kind::Complete;
    r.status = static_cast<unsigned>(status);
    // HTTP/2 sends no reason phrase, so a bare 404 becomes "Not Found".
    r.reason = t->reason.empty() ? standardReason(r.status) : std::move(t->reason);
    r.body = std::move(t->body);
    r.headers = std::move(t->headers);
  } else if (t->headersDone && !timedOut) {
    r.kind = Result::Kind::Incomplete;
    r.status = static_cast<unsigned>(status);
    r.body = std::move(t->body);
    r.headers = std::move(t->headers);
    r.error = t->method + " " + effectiveUrl(t) + ": " +
              (t->capped ? "body longer than " + std::to_string(options.maxBodyBytes) + " bytes"
                         : errorText(t, rc));
  } else {
    r = noAnswer(effectiveUrl(t), errorText(t, rc), t->method);
  }
  complete(t, std::move(r));
}

void Lane::finish(Callback done, Result r) {
  underWay.fetch_sub(1, std::memory_order_relaxed);
  guarded("a callback", [&] { done(std::move(r)); });
}

void Lane::complete(Transfer* t, Result r) {
  // Taken out before release() clears the transfer.
  Callback done = std::move(t->done);
  release(t);
  finish(std::move(done), std::move(r));
}

void Lane::collectDone() {
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Copied out now, as removing the handle in onDone() invalidates `msg`.
    CURLcode rc = msg->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    try {
      onDone(t, rc);
    } catch (...) {  // before complete(), which throws nothing
      complete(t, failure(std::current_exception()));
    }
  }
}

}  // namespace platform::client::detail
