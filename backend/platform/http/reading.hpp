#pragma once
// What a session reads a request with: a parser whose body drops what it
// reads, the parsed fields lent to the Request, and the check of the header's
// Transfer-Encoding as the parser takes it. The session's steps that read a
// request are in session_reading.cpp.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.hpp"

namespace platform::http {

// Beast has no body that drops what it reads. No handler reads a body, so
// this one keeps nothing: a declared length reserves no memory, and the
// parser still counts every byte against the body limit.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::beast::buffer_bytes(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = boost::beast::http::request_parser<DiscardBody>;

// The parsed fields of the request under way, lent to its Request.
class ParsedFields final : public FieldSource {
 public:
  void use(const boost::beast::http::fields& fields) { fields_ = &fields; }
  std::optional<std::string_view> find(std::string_view name) const override;
  void copyTo(std::vector<std::pair<std::string, std::string>>& out) const override;

 private:
  const boost::beast::http::fields* fields_ = nullptr;
};

// Whether a header's Transfer-Encoding is plain (transferEncodingPlain in
// target.hpp) when the parser takes the header in pieces: line by line, each
// field with the lines folded onto it.
class TransferEncodingCheck {
 public:
  void restart() {
    begun_ = false;
    plain_ = true;
  }
  // The next piece the parser took.
  void judge(std::string_view taken);
  bool plain() const { return plain_; }

 private:
  bool begun_ = false;  // its first line is taken
  bool plain_ = true;
};

}  // namespace platform::http
