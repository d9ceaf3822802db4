// signal_status: the status file of the tuner's signal figures, read side.
//
// The program holding the tuner (scan, the guide grabber, tune) writes its
// figures to paths::SignalStatusFile() about once a second and removes the
// file when it lets go (receiver/dvb/signal.h); the daemon answers them to
// the page from here, never touching the device.
#pragma once

#include <json/json.h>

namespace signal_status {

// The file of a program still running: true and `out` filled; false when
// there is none or the program that wrote it is gone (killed before it
// could remove it).
bool Read(Json::Value* out);

}  // namespace signal_status
