// The real captures: the tree's own copy (tests/fixtures/dvb-samples), else
// shared/dvb-samples beside the checkout; "" when neither is there.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/support/harness.h"

namespace vtest {

inline std::string RaiCapture() {
  std::string dir = th::SourceDir();
  std::string own = dir + "/tests/fixtures/dvb-samples/it-rai-mux-dvbt-2022.ts";
  struct stat st;
  if (stat(own.c_str(), &st) == 0) return own;
  for (int up = 0; up < 4 && !dir.empty(); ++up) {
    std::string cand = dir + "/shared/dvb-samples/it-rai-mux-dvbt-2022.ts";
    if (stat(cand.c_str(), &st) == 0) return cand;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

}  // namespace vtest
