#pragma once
// How many chords a curve needs once its inner points are moved out by 2/3 of the chords'
// sagitta, as the flattener does: the error then swings from +2/3 to -1/3 of
// the sagitta s along each chord, and a pixel sees about its mean over the edge inside it,
// s·(2/3 − 1/L + 1/(3L²)) for chords L px long, nil under a pixel. Long chords need the fine
// budget (0.1 px) to keep their edge pixels within 16 levels of their true coverage; short
// ones, as on glyphs, may stray up to the coarse one (0.2 px, what the 0.25 px bound leaves).
#include <algorithm>
#include <cmath>

namespace folaria::raster {

// The fewest chords, between the coarse budget's count and fine, that keep that mean within
// 0.04 px, for a curve whose single chord strays sag px and whose ends lie chord px apart. The
// pixel is not a line, so the margin under 16 levels (0.063) was measured on the curve-weight
// scenes.
inline unsigned weighted_chords(double sag, double chord, unsigned fine) {
  constexpr double kMean = 0.04, kCoarse = 0.2;
  if (!(sag > 0) || !(chord > 0) || fine < 2) return fine;
  const double coarse = std::max(std::ceil(std::sqrt(sag / kCoarse)), 1.0);
  // With x = 1/n the mean is sag·(2x²/3 − x/c + 1/(3c²)), a parabola in x; n is enough once x
  // is at most its larger root for kMean: where the mean is within kMean, or left of the
  // vertex at x = 3/(4c). Tested from the coarse count up, multiplied through by n²·c², when the
  // two counts lie close (a glyph's curves); solved for the root otherwise.
  if (double(fine) - coarse <= 8) {
    const double c2 = chord * chord;
    for (double n = coarse; n < double(fine); n++)
      if (3.0 * n > 4.0 * chord ||
          sag * (2.0 * c2 / 3.0 - n * chord + n * n / 3.0) <= kMean * n * n * c2)
        return unsigned(n);
    return fine;
  }
  const double x =
      0.75 * (1.0 / chord + std::sqrt(1.0 / (9.0 * chord * chord) + 8.0 * kMean / (3.0 * sag)));
  const double n = std::ceil(1.0 / x);
  if (!(n < double(fine))) return fine;
  return unsigned(std::max(n, coarse));
}

}  // namespace folaria::raster
