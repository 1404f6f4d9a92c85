#pragma once
// A standard error as our JSON Lines and CSV print it, checked against the analysis's own: two
// significant digits, rounded up (never smaller than the analysis said, and less than one in the
// second digit larger).

#include <gtest/gtest.h>

#include <cmath>

namespace zorven::test {

inline ::testing::AssertionResult StderrAsPrinted(double Printed, double Se) {
  if (Se == 0) {
    if (Printed == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Printed << " printed for a standard error of 0";
  }
  const double unit = std::pow(10.0, std::floor(std::log10(Se)) - 1);  // of the second significant digit
  if (Printed < Se) return ::testing::AssertionFailure() << Printed << " printed for " << Se << ": smaller";
  if (Printed >= Se + unit * (1 + 1e-9)) {
    return ::testing::AssertionFailure() << Printed << " printed for " << Se << ": more than " << unit << " larger";
  }
  const double digits = Printed / unit;
  if (std::abs(digits - std::round(digits)) > 1e-6) {
    return ::testing::AssertionFailure() << Printed << " printed for " << Se << ": more than two significant digits";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zorven::test
