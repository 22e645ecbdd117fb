#include "platform/compress/compress.hpp"

#include <brotli/encode.h>
#include <libdeflate.h>

#include <memory>

namespace platform::compress {

namespace {

// libdeflate's strongest level: some 30 ms for 80 KB of JSON.
constexpr int kGzipLevel = 12;
// Quality 11 saves another 5 % on such JSON but takes eight times as long
// (some 200 ms); 10 is the better trade for a body remade every minute.
constexpr int kBrotliQuality = 10;
constexpr int kBrotliWindow = BROTLI_DEFAULT_WINDOW;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::optional<std::string> gzip(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) return std::nullopt;
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
  const std::size_t size =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (size == 0) return std::nullopt;
  out.resize(size);
  out.shrink_to_fit();  // kept as long as the answer it makes: no room for the bound
  return out;
}

std::optional<std::string> brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return std::nullopt;  // too large to bound
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

}  // namespace platform::compress
