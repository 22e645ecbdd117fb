/*
 * Runs HTTP and SMTP transfers through one curl multi handle on a thread of the lane's own. post()
 * queues a request and wakes the loop; drain() takes the queue, and start() gives each request a
 * Transfer, set up by configure(), aim() and, beyond a plain GET, prepareSend(), before launch()
 * adds it to the multi handle. Curl then reports through the static callbacks, which fill in the
 * Transfer. release() puts a used Transfer back on the idle list or frees it. The mutex covers
 * only the incoming queue; transfers and curl handles are worked on by the lane's thread.
 */
#include "platform/client/lane.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "platform/client/results.hpp"
#include "platform/text/text.hpp"

namespace platform::client::detail {

namespace {

namespace asio = boost::asio;

// Idle transfers a lane keeps for reuse, each an easy handle with its 16 KiB
// receive buffer; past this many, a finished one is freed.
constexpr std::size_t kIdleTransfers = 256;

// The scheme of `url` in lower case, or the parser's complaint. The common
// forms are told by their prefix; anything else goes to libcurl's parser.
bool urlScheme(const std::string& url, std::string& scheme, std::string& error) {
  // Only the prefix is looked at here; a malformed rest shows up once curl parses the URL for the
  // transfer.
  if (text::startsWithIgnoringAsciiCase(url, "https://")) {
    scheme = "https";
    return true;
  }
  if (text::startsWithIgnoringAsciiCase(url, "http://")) {
    scheme = "http";
    return true;
  }
  // With no flags set, a URL that lacks a scheme, or has one libcurl does not support, is an
  // error.
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed, CURLUPART_SCHEME, &part, 0);
  if (rc == CURLUE_OK)
    scheme = part;
  else
    error = curl_url_strerror(rc);
  curl_free(part);
  curl_url_cleanup(parsed);
  return rc == CURLUE_OK;
}

void initCurlOnce() {
  // Lanes may be built on different threads; call_once makes a second one wait until the first
  // initialization is over.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as absent, so the next name gets its turn.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

Lane::Lane(Options o) : options(o) {
  initCurlOnce();
  multi = curl_multi_init();
  bridge.attach(multi);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdleTransfers));
  // Started last, because the loop may use the multi handle and the bridge as soon as it runs.
  thread = std::thread([this] { run(); });
}

Lane::~Lane() {
  // Posted rather than called, so the curl handles are torn down on the thread that uses them. The
  // join returns once shutdown() has dropped `work` and the loop has run dry.
  asio::post(io, [this] { guarded("the lane", [&] { shutdown(); }); });
  thread.join();
  // Handed over while the loop was ending.
  for (Pending& p : incoming)
    finish(std::move(p.done),
           noAnswer(p.url, "client shut down", p.request ? p.request->method : "GET"));
}

// --- handing work to the loop -----------------------------------------------

void Lane::post(Pending p) {
  {
    std::lock_guard lock(mutex);
    incoming.push_back(std::move(p));
  }
  // A flag already up means a drain() is scheduled that has yet to take the queue, and it will
  // find this item too. A burst of posts thus costs one wake-up.
  if (roused.exchange(true)) return;
  asio::post(io, [this] { drain(); });
}

void Lane::drain() {
  // Lowered before the swap: a post() that comes in between schedules one more drain(), which at
  // worst finds nothing. Lowered after it, an item added in between would sit until some later
  // post().
  roused.store(false);
  {
    std::lock_guard lock(mutex);
    batch.swap(incoming);
  }
  // Guarded one by one, so that an exception from one request does not cost the rest of the batch
  // their start.
  for (Pending& p : batch) guarded("the lane", [&] { start(std::move(p)); });
  batch.clear();
}

void Lane::run() {
  for (;;) {
    try {
      io.run();
      // io.run() returns normally only when it has no work left, which is after shutdown() resets
      // `work`.
      return;
    } catch (...) {  // nothing ends the lane but the destructor
      // Rethrown inside guarded() to hand it the current exception. Asio allows run() to be
      // entered again after a throw without a restart().
      guarded("the lane", [] { throw; });
    }
  }
}

// --- requests ---------------------------------------------------------------

void Lane::start(Pending p) {
  if (closing)
    return finish(std::move(p.done),
                  noAnswer(p.url, "client shut down", p.request ? p.request->method : "GET"));
  Transfer* t = acquire();
  if (t == nullptr) return finish(std::move(p.done), noAnswer(p.url, "cannot create a transfer"));
  t->done = std::move(p.done);
  // 1 marks the first request of a chain: refuse() lets it through, and onPrereq() records the
  // class of its address.
  t->requests = 1;
  t->sending = p.request.has_value();
  t->mail = t->sending && p.request->mail.has_value();
  t->method = !t->sending ? "GET" : t->mail ? "MAIL" : p.request->method;
  auto timeout = t->sending && p.request->totalTimeout.count() > 0 ? p.request->totalTimeout
                                                                   : options.totalTimeout;
  // A point in time, not a span: aim() sets curl's time-out to what is left of it, so time already
  // spent counts.
  t->deadline = Clock::now() + timeout;
  // A reused Transfer would otherwise judge redirects by the address class of an earlier chain.
  t->startClass.reset();
  try {
    std::string error;
    if (!aim(t, p.url, error) || (t->sending && !prepareSend(t, *p.request, error)))
      return complete(t, noAnswer(p.url, error, t->method));
    launch(t, p.url);
  } catch (...) {
    // An exception from the setup, such as prepareSend()'s bad_alloc, becomes the request's
    // result, so the caller still gets an answer.
    complete(t, failure(std::current_exception()));
  }
}

Transfer* Lane::acquire() {
  if (idle.empty()) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    idle.emplace_back().easy = easy;
  }
  // The last idle entry is either the one just made or the one released most recently. Splicing
  // moves the list node without copying it, so pointers to the Transfer that curl holds stay
  // valid.
  auto it = std::prev(idle.end());
  live.splice(live.end(), idle, it);
  Transfer* t = &*it;
  t->lane = this;
  t->self = it;
  // Needed for reused handles as well, since release() resets their options.
  configure(t);
  return t;
}

void Lane::release(Transfer* t) {
  // Taken off the multi handle first, so curl is done with the transfer before its options and
  // buffers go.
  curl_multi_remove_handle(multi, t->easy);
  curl_easy_reset(t->easy);
  curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);  // so its cleanup leaves SIGPIPE alone too
  // Swapping with a new string gives the memory back, where clear() would keep the capacity. At
  // the default cap of 16 MiB, 256 idle transfers could otherwise hold about 4 GiB.
  std::string().swap(t->body);
  std::string().swap(t->upload);
  t->headers.clear();
  t->reason.clear();
  t->refused.clear();
  // Curl uses these lists without copying them, so they are freed only after the reset has made
  // the handle forget them. Nulling the pointers keeps the next release() from freeing them again.
  curl_slist_free_all(t->headerList);
  curl_slist_free_all(t->recipients);
  t->headerList = t->recipients = nullptr;
  t->sending = t->mail = false;
  t->uploaded = 0;
  // While the lane is closing nothing is kept, as no later request will reuse it.
  if (idle.size() < kIdleTransfers && !closing) {
    idle.splice(idle.end(), live, t->self);
  } else {
    curl_easy_cleanup(t->easy);
    live.erase(t->self);
  }
}

void Lane::launch(Transfer* t, const std::string& url) {
  CURLMcode rc = curl_multi_add_handle(multi, t->easy);
  if (rc != CURLM_OK) complete(t, noAnswer(url, curl_multi_strerror(rc)));
}

void Lane::configure(Transfer* t) {
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Lane::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Lane::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Lane::onOpen);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &SocketBridge::onClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &bridge);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Lane::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that each hop gets the proxy of its own scheme.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string offers every encoding this libcurl can decode. onBody() then receives decoded
  // bytes, and those are what the body cap counts.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Without this, a proxy's reply to CONNECT would reach onHeader() and pass for a status line of
  // the answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host asked for.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, settings.caDir.c_str());
  if (!settings.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, settings.noProxy.c_str());
}

bool Lane::aim(Transfer* t, const std::string& url, std::string& error) {
  std::string scheme;
  if (!urlScheme(url, scheme, error)) return false;
  // An explicit "" keeps libcurl from consulting the environment on its own.
  const std::string& proxy = scheme == "https"  ? settings.httpsProxy
                             : scheme == "http" ? settings.httpProxy
                                                : std::string();
  curl_easy_setopt(t->easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now());
  // At least 1 ms, because 0 means no time limit to libcurl: a deadline already passed must fail
  // at once, not run on for ever.
  curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left.count())));
  // What belongs to a single request is cleared here. The deadline, the request count and the
  // first address class are left alone, as they span the redirect chain.
  t->status = 0;
  t->reason.clear();
  t->headersDone = false;
  t->capped = false;
  t->outOfMemory = false;
  t->refused.clear();
  t->body.clear();
  t->error[0] = '\0';
  return true;
}

namespace {

// What may not reach a header or an SMTP command: a line break would start
// another one.
bool breaksLine(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Written out as ranges because isalnum depends on the locale.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool appendTo(curl_slist*& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list, line.c_str());
  // On failure the old list is untouched and still belongs to the Transfer, whose release() frees
  // it.
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

}  // namespace

// Sets what a request needs beyond aim(), which has already set the URL. Returns false with
// `error` filled for a request that must not be sent, and throws bad_alloc when a list cannot
// grow; start() turns both into a result.
bool Lane::prepareSend(Transfer* t, Request& request, std::string& error) {
  CURL* e = t->easy;
  const std::string& url = request.url;
  if (request.mail) {
    const Request::Mail& mail = *request.mail;
    if (!text::startsWithIgnoringAsciiCase(url, "smtp://") &&
        !text::startsWithIgnoringAsciiCase(url, "smtps://")) {
      error = "mail goes to an smtp:// or smtps:// URL";
      return false;
    }
    if (mail.to.empty()) {
      error = "mail without a recipient";
      return false;
    }
    // Curl puts these values into SMTP commands, one command to a line.
    bool unsafe = breaksLine(mail.from) || breaksLine(mail.user) || breaksLine(mail.password);
    for (const std::string& to : mail.to) unsafe = unsafe || breaksLine(to) || to.empty();
    if (unsafe) {
      error = "mail envelope with a line break or an empty recipient";
      return false;
    }
    // Replaces the http,https limit from configure() for this transfer; release() undoes it with
    // the reset.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // STARTTLS or nothing: a server that does not offer it gets no message.
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_MAIL_FROM, mail.from.c_str());
    for (const std::string& to : mail.to) {
      if (!appendTo(t->recipients, to)) throw std::bad_alloc();
    }
    curl_easy_setopt(e, CURLOPT_MAIL_RCPT, t->recipients);
    if (!mail.user.empty() || !mail.password.empty()) {
      curl_easy_setopt(e, CURLOPT_USERNAME, mail.user.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, mail.password.c_str());
    }
    // Moved into the Transfer because curl reads it through onUpload() long after this function
    // has returned.
    t->upload = std::move(request.body);
    t->uploaded = 0;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Lane::onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, t);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
    return true;
  }
  if (!text::startsWithIgnoringAsciiCase(url, "https://") &&
      !text::startsWithIgnoringAsciiCase(url, "http://")) {
    error = "not an http(s) URL";
    return false;
  }
  if (!isToken(request.method)) {
    error = "not a method";
    return false;
  }
  bool typed = false, expecting = false;
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || breaksLine(value)) {
      // A name that is not a token is shown as "?", so its raw bytes do not get into the error
      // text.
      error = "header \"" + std::string(isToken(name) ? name : "?") + "\" not allowed";
      return false;
    }
    typed = typed || text::equalsIgnoringAsciiCase(name, "Content-Type");
    expecting = expecting || text::equalsIgnoringAsciiCase(name, "Expect");
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!appendTo(t->headerList, value.empty() ? name + ";" : name + ": " + value))
      throw std::bad_alloc();
  }
  const bool posting = request.method != "GET" && request.method != "HEAD";
  // Not libcurl's defaults: a form's type the caller did not name, and a
  // wait for 100 Continue that receivers seldom send.
  if (posting && !typed && !appendTo(t->headerList, "Content-Type:")) throw std::bad_alloc();
  // To libcurl, "Name:" with nothing after the colon removes its own header, unlike the "Name;"
  // form above.
  if (posting && !expecting && !appendTo(t->headerList, "Expect:")) throw std::bad_alloc();
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    t->upload = std::move(request.body);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // With the size given, the body may hold NUL bytes; curl would otherwise measure it with
    // strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
    // Curl keeps this pointer and makes no copy, so `upload` must not change until the transfer is
    // off the multi handle.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->upload.data());
    // Only the method word changes: a PUT goes out as a POST would, body included.
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return true;
}

std::size_t Lane::onUpload(char* buffer, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // A 10-byte message read through an 8-byte buffer gives 8, then 2, then 0, which tells curl it
  // has ended.
  std::size_t n = std::min(size * count, t->upload.size() - t->uploaded);
  std::memcpy(buffer, t->upload.data() + t->uploaded, n);
  t->uploaded += n;
  return n;
}

std::size_t Lane::onBody(char* data, std::size_t, std::size_t size, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // Cannot wrap below zero, since no append here takes the body past the cap.
  std::size_t room = t->lane->options.maxBodyBytes - t->body.size();
  try {
    if (t->body.empty()) {
      curl_off_t length = -1;
      // Stays -1 when no length was announced. The length only sizes the buffer, and no further
      // than the cap.
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) t->body.reserve(std::min<std::size_t>(length, room));
    }
    if (size > room) {
      // With a cap of 10 and 8 bytes held, a block of 5 adds its first 2.
      t->body.append(data, room);
      t->capped = true;
      return 0;  // aborts the transfer: the cap holds whether or not a length was announced
    }
    t->body.append(data, size);
  } catch (const std::bad_alloc&) {  // must not unwind through libcurl
    t->outOfMemory = true;
    return 0;
  }
  return size;
}

std::size_t Lane::onHeader(char* data, std::size_t, std::size_t size, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK\r\n"; HTTP/2 carries no phrase.
    std::size_t space = line.find(' ');
    // A new status line starts a new answer, so an interim 1xx leaves no status, phrase or headers
    // behind.
    t->status = 0;
    t->reason.clear();
    t->headersDone = false;
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        t->status = t->status * 10 + static_cast<unsigned>(rest[i] - '0');
      try {
        // Skips three digits and a space: "200 OK" gives "OK", while "200 " has no phrase.
        if (rest.size() > 4) t->reason.assign(rest.substr(4));
      } catch (const std::bad_alloc&) {
        t->outOfMemory = true;
        return 0;
      }
    }
    t->headers.clear();
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    // Only a final answer gets here. The blank line after a 1xx falls to the next branch, where it
    // adds nothing.
    t->headersDone = true;
  } else if (!t->mail) {
    // SMTP's replies come here too; only http's are headers.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    try {
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // A line that begins with a blank continues the previous header: its text joins that value
        // after one space.
        if (!t->headers.empty()) t->headers.back().second.append(" ").append(trim(line));
      } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
      }
    } catch (const std::bad_alloc&) {
      t->outOfMemory = true;
      return 0;
    }
  }
  return size;
}

// --- the end ----------------------------------------------------------------

void Lane::shutdown() {
  // Set first: release() then frees each handle, and start() refuses requests still to be drained.
  closing = true;
  std::vector<Callback> owed;
  while (!live.empty()) {
    Transfer* t = &live.front();
    // Taken out before release(), which may destroy the Transfer along with its callback.
    owed.push_back(std::move(t->done));
    release(t);
  }
  curl_multi_cleanup(multi);  // closes the cached connections through onClose
  multi = nullptr;
  for (Transfer& t : idle) curl_easy_cleanup(t.easy);
  idle.clear();
  // After the multi cleanup, whose closing of sockets still goes through the bridge.
  bridge.stop();
  work.reset();
  // Callbacks run last, when no transfer is left for them to disturb. A get() made from one is
  // queued and answered "client shut down".
  for (Callback& done : owed) {
    Result r;
    r.error = "client shut down";
    finish(std::move(done), std::move(r));
  }
}

}  // namespace platform::client::detail
