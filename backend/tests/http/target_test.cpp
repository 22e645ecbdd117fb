// The framing decisions of platform/http/target.hpp, on request bytes as a
// client sends them, and with Beast's parser as the server reads them.

#include "platform/http/target.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

namespace {

namespace http = platform::http;
namespace bhttp = boost::beast::http;

// Two things make a header not plain: a coding named identity, in any letter case, with a
// parameter or in a repeated field, and a fold inside Transfer-Encoding itself. Identity as a
// parameter value, as in "chunked;x=identity", does not count, and neither does what follows the
// blank line.
TEST(TransferEncodingPlain, FoldingAndIdentityAreRefused) {
  const std::string line = "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\n";
  const struct {
    std::string name, header;
    bool plain;
  } cases[] = {
      {"no Transfer-Encoding", line + "\r\n", true},
      {"chunked", line + "Transfer-Encoding: chunked\r\n\r\n", true},
      {"a coding before chunked", line + "Transfer-Encoding: gzip, chunked\r\n\r\n", true},
      {"a parameter that reads identity", line + "Transfer-Encoding: chunked;x=identity\r\n\r\n",
       true},
      {"folding in another field", line + "X-Note: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"identity before chunked", line + "Transfer-Encoding: identity, chunked\r\n\r\n", false},
      {"identity in any letter case and spacing",
       line + "transfer-encoding:IDENTITY ,chunked\r\n\r\n", false},
      {"identity with a parameter", line + "Transfer-Encoding: identity;q=1, chunked\r\n\r\n",
       false},
      {"identity in a field of its own",
       line + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"folded before its value", line + "Transfer-Encoding:\r\n chunked\r\n\r\n", false},
      {"folded between codings", line + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n", false},
      {"folded after chunked", line + "Transfer-Encoding: chunked\r\n  \r\n\r\n", false},
      {"the body is not the header",
       line + "Transfer-Encoding: chunked\r\n\r\nTransfer-Encoding: identity\r\n\r\n", true},
      {"a header cut short", line + "Transfer-Encoding: identity", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::transferEncodingPlain(c.header), c.plain) << c.name;
  }
}

// The server judges a header that comes in pieces piece by piece, as Beast's
// parser takes it: the first line, then whole fields with their folded
// lines. However the header is cut, that comes to the verdict on the whole.
TEST(TransferEncodingPlain, PiecesAsTheParserTakesThemAreJudgedAsTheWhole) {
  const std::string line = "POST /p HTTP/1.1\r\nHost: a\r\n";
  // The expected verdicts come from the call on the whole header. By the table above, the first
  // two are plain and the other four are not, so both outcomes get cut.
  const std::string headers[] = {
      line + "Transfer-Encoding: chunked\r\n\r\n",
      line + "X-Note: a\r\n b\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      line + "Transfer-Encoding: identity, chunked\r\n\r\n",
      line + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n",
      line + "Transfer-Encoding:\r\n\tchunked\r\nX-Note: a\r\n\r\n",
      line + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& header : headers) {
    const bool whole = http::transferEncodingPlain(header);
    // Cuts run from 1 to size - 1, so neither piece is empty, and some fall inside a "\r\n" or
    // just before a folded line.
    for (std::size_t cut = 1; cut < header.size(); ++cut) {
      SCOPED_TRACE(header.substr(0, cut) + "|" + header.substr(cut));
      bhttp::request_parser<bhttp::empty_body> parser;
      boost::beast::flat_buffer buffer;
      bool begun = false, plain = true;
      // The braces hold two std::string temporaries that live until the loop ends, which keeps the
      // piece views valid.
      for (const std::string_view piece : {header.substr(0, cut), header.substr(cut)}) {
        // New bytes go behind those the parser left last time, so a line split by the cut is
        // offered again in full.
        buffer.commit(boost::asio::buffer_copy(buffer.prepare(piece.size()),
                                               boost::asio::buffer(piece.data(), piece.size())));
        boost::beast::error_code ec;
        // put returns how many bytes it took, possibly none. Only those are judged now; the rest
        // stay in the buffer for the next round and must not be judged twice.
        const std::size_t used = parser.put(buffer.data(), ec);
        const std::string_view taken(static_cast<const char*>(buffer.data().data()), used);
        if (!taken.empty()) {
          // The first bytes taken hold the request line, later ones start at a field, hence the
          // two functions. One refusal is final, as plain never goes back to true.
          plain = plain && (begun ? http::transferEncodingPlainFields(taken)
                                  : http::transferEncodingPlain(taken));
          begun = true;
        }
        // This has to come after the judging, because taken is a view into the buffer.
        buffer.consume(used);
        ASSERT_TRUE(!ec || ec == bhttp::error::need_more) << ec.message();
      }
      ASSERT_TRUE(parser.is_header_done());
      EXPECT_EQ(plain, whole);
    }
  }
}

// A rewrite needs a complete first line that ends in a space, upper-case "HTTP/1." and one digit
// above 1. So 1.2 becomes 1.1, while 1.12 and "/xHTTP/1.2" stay as they are.
TEST(ReadAsHttp11, OnlyAHigherMinorVersionOfHttp1IsRewritten) {
  const std::string rest = "\r\nHost: a\r\n\r\n";
  const struct {
    std::string name, request, after;  // after: empty when nothing is rewritten
  } cases[] = {
      {"1.2", "GET /x HTTP/1.2" + rest, "GET /x HTTP/1.1" + rest},
      {"1.9", "GET /x?a=1 HTTP/1.9" + rest, "GET /x?a=1 HTTP/1.1" + rest},
      {"1.1 is left alone", "GET /x HTTP/1.1" + rest, ""},
      {"1.0 is left alone", "GET /x HTTP/1.0" + rest, ""},
      {"2.0", "GET /x HTTP/2.0" + rest, ""},
      {"0.9", "GET /x HTTP/0.9" + rest, ""},
      {"two minor digits", "GET /x HTTP/1.12" + rest, ""},
      {"not a digit", "GET /x HTTP/1.x" + rest, ""},
      {"lower case", "GET /x http/1.2" + rest, ""},
      {"the first line not whole", "GET /x HTTP/1.2", ""},
      {"a later line", "GET /x HTTP/1.1\r\nX: HTTP/1.2\r\n\r\n", ""},
      {"no space before it", "GET /xHTTP/1.2" + rest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewrite happens in place, so it works on a copy; c.request then shows that a false
    // return changed no byte.
    std::string bytes = c.request;
    EXPECT_EQ(http::readAsHttp11(bytes), !c.after.empty());
    EXPECT_EQ(bytes, c.after.empty() ? c.request : c.after);
  }
}

// What the server does with the parser: a refused version is read again once rewritten.
TEST(ReadAsHttp11, TheParserThenTakesTheRequestAsHttp11) {
  std::string bytes = "GET /api/v1/topics HTTP/1.2\r\nHost: a\r\n\r\n";
  boost::beast::error_code ec;
  bhttp::request_parser<bhttp::empty_body> refused;
  refused.put(boost::asio::buffer(bytes), ec);
  ASSERT_EQ(ec, bhttp::error::bad_version);

  ASSERT_TRUE(http::readAsHttp11(bytes));
  // A new parser is needed, as the first one has already stopped on an error. With no body to wait
  // for, this one is done at the blank line.
  bhttp::request_parser<bhttp::empty_body> parser;
  EXPECT_EQ(parser.put(boost::asio::buffer(bytes), ec), bytes.size());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  // Beast gives the version as major times ten plus minor, so 1.1 reads as 11. Without a
  // Connection field, that version also means keep-alive.
  EXPECT_EQ(parser.get().version(), 11u);
  EXPECT_TRUE(parser.get().keep_alive());
  EXPECT_TRUE(http::framedSoundly(false, false, 1, parser.get().version()));
}

}  // namespace
