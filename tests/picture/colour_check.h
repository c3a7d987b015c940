// A colour a test reads off a decoded picture, against the one the sample was made with: lossy
// formats and scaling move it a little, so it is near or not, within a tolerance per channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "samples.h"

namespace samples {

inline ::testing::AssertionResult Near(Colour got, Colour want, int tolerance = 24) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(got[c]) - int(want[c])) > tolerance)
      return ::testing::AssertionFailure()
             << "got (" << int(got[0]) << "," << int(got[1]) << "," << int(got[2]) << "), want (" << int(want[0]) << ","
             << int(want[1]) << "," << int(want[2]) << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace samples
