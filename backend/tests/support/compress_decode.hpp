#pragma once
// Decoders for tests that check compressed answers: the libraries' own, so
// that a fault on our encoding side cannot hide behind a decoder of ours.
// Users link PkgConfig::LIBDEFLATE and PkgConfig::BROTLI.

#include <brotli/decode.h>
#include <libdeflate.h>

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The bytes of one gzip member, or nullopt when it does not decode whole.
inline std::optional<std::string> gunzip(std::string_view data) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Grows until the output fits; JSON lists shrink at most some hundred times.
  for (std::size_t size = 4096 + data.size() * 4; size < (std::size_t{1} << 30); size *= 4) {
    std::string out(size, '\0');
    std::size_t in = 0, got = 0;
    const auto result = libdeflate_gzip_decompress_ex(d, data.data(), data.size(), out.data(),
                                                      out.size(), &in, &got);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) continue;
    libdeflate_free_decompressor(d);
    if (result != LIBDEFLATE_SUCCESS || in != data.size()) return std::nullopt;
    out.resize(got);
    return out;
  }
  libdeflate_free_decompressor(d);
  return std::nullopt;
}

inline std::optional<std::string> unbrotli(std::string_view data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  std::size_t availableIn = data.size();
  const auto* next = reinterpret_cast<const std::uint8_t*>(data.data());
  BrotliDecoderResult result;
  do {
    std::uint8_t chunk[65536];
    std::size_t availableOut = sizeof chunk;
    std::uint8_t* to = chunk;
    result = BrotliDecoderDecompressStream(state, &availableIn, &next, &availableOut, &to, nullptr);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - availableOut);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || availableIn != 0) return std::nullopt;
  return out;
}

}  // namespace testing_support
