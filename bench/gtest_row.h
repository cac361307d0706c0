// Row() for the GoogleTest benchmarks (the *_bench_test.cc files): prints the
// row (and its note) and, when VLM_BENCH_ENFORCE is set, fails the test if it
// is short.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bench/row.h"

namespace vlm_bench {

inline void CheckRow(const std::string& what, double ours, double baseline,
                     const std::string& unit, Target target, const std::string& note = "") {
  const bool holds = Row(what, ours, baseline, unit, target, note);
  if (Enforced()) {
    EXPECT_TRUE(holds) << what << ": ratio " << (baseline > 0 ? ours / baseline : 0)
                       << ", target " << target.Text();
  }
}

}  // namespace vlm_bench
