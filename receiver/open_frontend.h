// open_frontend: the one place that chooses what the programs receive from.
//
// scan, the guide grabber and tune take the virtual adapter while its
// definition is installed in the root, else the stick's adapter through libdvbv5.  Having
// the choice once keeps the programs from disagreeing about which tuner a
// root has.
#pragma once

#include <memory>
#include <string>

#include "receiver/dvb/frontend.h"
#include "receiver/virtual/adapter.h"

namespace receiver {

// What OpenFrontend chose: the virtual adapter (with the definition it
// plays, for settings such as its guide deadline) or the real stick.
struct FrontendChoice {
  bool is_virtual = false;
  vdvb::Adapter definition;
};

// The frontend of adapter `adapter` (the stick's number; the virtual adapter
// has only one).  Null with `*err` when the chosen tuner cannot be opened:
// an unusable definition or a stick that does not open.
std::unique_ptr<dvb::Frontend> OpenFrontend(int adapter, std::string* err,
                                            FrontendChoice* chosen = nullptr);

}  // namespace receiver
