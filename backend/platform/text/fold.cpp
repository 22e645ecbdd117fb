/*
 * Folds code points by binary search in a table of runs, ASCII apart; appendFolded decodes UTF-8
 * and re-encodes each folded code point.
 */
#include "platform/text/fold.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/text.hpp"

namespace platform::text {
namespace {

struct FoldRun {
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t step;
  std::int32_t delta;
};

// Must stay sorted by first, without overlaps: the lookup tests just the last run starting at or
// before c.
constexpr FoldRun kRuns[] = {
#include "platform/text/fold_table.inc"
};

}  // namespace

char32_t foldCodePoint(char32_t c) noexcept {
  if (c < 0x80) return static_cast<char32_t>(toLowerAscii(static_cast<char>(c)));
  const auto* run =
      std::upper_bound(std::begin(kRuns), std::end(kRuns), c,
                       [](char32_t value, const FoldRun& r) { return value < r.first; });
  if (run == std::begin(kRuns)) return c;
  --run;
  const std::uint32_t offset = c - run->first;
  // With count 3 and step 2, offsets 0, 2 and 4 fold; 1 and 3 fall between entries, 6 is past the
  // run.
  if (offset >= run->count * run->step || offset % run->step != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

void appendFolded(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    if (bytes[i] < 0x80) {
      out.push_back(toLowerAscii(text[i]));
      ++i;
      continue;
    }
    const Decoded step = decode(bytes + i, text.size() - i);
    appendUtf8(out, foldCodePoint(step.codePoint));
    i += step.length;
  }
}

}  // namespace platform::text
