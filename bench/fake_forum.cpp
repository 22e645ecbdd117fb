// A forum API on loopback for the benchmarks: the synthetic harvest as five
// listing pages of forum 9 whose offer links redirect, the rules document
// that cleans them back, and a detail document per topic answered after a
// delay, as a remote forum would.
//   bench_fake_forum [--delay MS] [--threads N] [--moving-votes]
// Prints its base URL, then serves until standard input closes.

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "synthetic.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Document {
  std::string body;
  bool delayed = false;  // only the detail documents stand for a slow remote
  // A listing page's topics.
  std::vector<dealfeed::Topic> listing{};
};

// With --moving-votes every listing request adds to its topics' up-votes, so
// that each publication changes every topic (a change event of the whole list).
bool movingVotes = false;
std::atomic<std::int64_t> listingRequests{0};

std::unordered_map<std::string, Document> forumDocuments() {
  std::unordered_map<std::string, Document> documents;
  auto topics = bench::syntheticTopics();
  for (auto& t : topics) {
    // The published link is the target of this redirecting one.
    t.Offer.Url = "https://go.example.net/out?u=" +
                  boost::urls::encode(t.Offer.Url, boost::urls::unreserved_chars) + "&src=feed";
    t.Score = 0;
    std::string id = std::to_string(t.TopicID);
    documents["/api/topics/" + id] = {
        R"({"topic":{"topic_id":)" + id +
            R"(,"description":"<p>Widget Pro, the sturdy one, at its lowest price yet.</p>"},)"
            R"("posts":[{"body":")" +
            std::string(320, 'w') + R"("},{"body":"second"}]})",
        true};
  }
  constexpr std::size_t perPage = 40;
  for (std::size_t page = 1; page * perPage <= topics.size(); ++page) {
    std::vector<dealfeed::Topic> slice(topics.begin() + (page - 1) * perPage,
                                       topics.begin() + page * perPage);
    documents["/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page)] = {
        R"({"topics":)" + dealfeed::toJSON(&slice) + "}", false, slice};
  }
  documents["/redirects.json"] = {
      R"json([{"name":"outbound","pattern":"^https://go\\.example\\.net/out\\?u=(?<baseUrl>[^&]+)"}])json",
      false};
  return documents;
}

asio::awaitable<void> serve(tcp::socket socket,
                            const std::unordered_map<std::string, Document>& documents,
                            std::chrono::milliseconds delay) {
  static const Document notFound{R"({"message":"not found"})", false};
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::empty_body> request;
    auto [readError, read] = co_await bhttp::async_read(socket, buffer, request, use_tuple);
    if (readError) co_return;
    auto found = documents.find(std::string(request.target()));
    const Document& document = found == documents.end() ? notFound : found->second;
    if (document.delayed && delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), delay);
      co_await timer.async_wait(use_tuple);
    }
    std::string moved;
    if (movingVotes && !document.listing.empty()) {
      auto topics = document.listing;
      const std::int64_t step = ++listingRequests;
      for (auto& t : topics) t.Votes.Up += step;
      moved = R"({"topics":)" + dealfeed::toJSON(&topics) + "}";
    }
    const std::string& body = moved.empty() ? document.body : moved;
    bhttp::response<bhttp::span_body<const char>> response(
        found == documents.end() ? bhttp::status::not_found : bhttp::status::ok, request.version());
    response.set(bhttp::field::content_type, "application/json");
    response.body() = {body.data(), body.size()};
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    auto [writeError, written] = co_await bhttp::async_write(socket, response, use_tuple);
    if (writeError || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor,
                             const std::unordered_map<std::string, Document>& documents,
                             std::chrono::milliseconds delay) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) continue;  // out of descriptors: the client retries
    socket.set_option(tcp::no_delay(true));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), documents, delay), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds delay{0};
  unsigned threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--delay" && i + 1 < argc) {
      delay = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1L, std::atol(argv[++i])));
    } else if (arg == "--moving-votes") {
      movingVotes = true;
    } else {
      std::cerr << "usage: bench_fake_forum [--delay MS] [--threads N] [--moving-votes]\n";
      return 2;
    }
  }
  const auto documents = forumDocuments();
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(io, accept(acceptor, documents, delay), asio::detached);
  std::cout << "http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  // Whoever started us holds our standard input; when it closes, we are done.
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}
