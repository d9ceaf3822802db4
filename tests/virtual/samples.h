// The real captures beside the checkout (shared/dvb-samples in the checkout's
// folder or one above it); "" when they are not there.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/support/harness.h"

namespace vtest {

inline std::string RaiCapture() {
  std::string dir = th::SourceDir();
  for (int up = 0; up < 4 && !dir.empty(); ++up) {
    std::string cand = dir + "/shared/dvb-samples/it-rai-mux-dvbt-2022.ts";
    struct stat st;
    if (stat(cand.c_str(), &st) == 0) return cand;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

}  // namespace vtest
