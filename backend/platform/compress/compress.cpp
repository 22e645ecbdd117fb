#include "platform/compress/compress.hpp"

#include <brotli/encode.h>
#include <libdeflate.h>

#include <memory>

namespace platform::compress {

namespace {

// Chosen from the measured table in docs/performance.md (bench_compression_levels
// on the sample forum's list and feeds): past these, each step costs several
// times the CPU for a few per cent of bytes. gzip 9 is within 2 % of level 12
// at a thirteenth of its time; brotli 8 within 14 % of quality 10 at a
// twenty-seventh. A publication's four documents then cost some 20 ms, not 390.
constexpr int kGzipLevel = 9;
constexpr int kBrotliQuality = 8;
constexpr int kBrotliWindow = BROTLI_DEFAULT_WINDOW;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::optional<std::string> gzip(std::string_view data) {
  return gzip(data, kGzipLevel);
}

std::optional<std::string> brotli(std::string_view data) {
  return brotli(data, kBrotliQuality);
}

std::optional<std::string> gzip(std::string_view data, int level) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(level));
  if (!compressor) return std::nullopt;
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
  const std::size_t size =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (size == 0) return std::nullopt;
  out.resize(size);
  out.shrink_to_fit();  // kept as long as the answer it makes: no room for the bound
  return out;
}

std::optional<std::string> brotli(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return std::nullopt;  // too large to bound
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, kBrotliWindow, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

}  // namespace platform::compress
