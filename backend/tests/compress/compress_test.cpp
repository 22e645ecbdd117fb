// Each coding decoded back with the libraries' own decoders gives the input.

#include "platform/compress/compress.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "compress_decode.hpp"

namespace {

TEST(Compress, EveryCodingDecodesToTheInput) {
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string json;
  for (int i = 0; i < 2000; ++i)
    json += R"({"topic_id":)" + std::to_string(i) + R"(,"title":"A deal"},)";
  for (const std::string& input : {std::string(), std::string("x"), json, noise}) {
    auto gzipped = platform::compress::gzip(input);
    auto brotlied = platform::compress::brotli(input);
    ASSERT_TRUE(gzipped && brotlied);
    EXPECT_EQ(testing_support::gunzip(*gzipped), input);
    EXPECT_EQ(testing_support::unbrotli(*brotlied), input);
    if (input == json) {
      EXPECT_LT(gzipped->size(), input.size() / 5);
      EXPECT_LT(brotlied->size(), gzipped->size());
      // Kept for as long as a published list: the output bound is not kept with it.
      EXPECT_LT(gzipped->capacity(), input.size() / 4);
      EXPECT_LT(brotlied->capacity(), input.size() / 4);
    }
  }
}

}  // namespace
