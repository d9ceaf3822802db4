// virtual_frontend: the virtual adapter as a tuner.
//
// scan, the guide grabber and tune receive from the virtual adapter through
// the same Frontend interface as from a real stick: tuning to a generated
// multiplex puts its Broadcaster on air, tuning to a capture multiplex plays
// the recorded file in a loop, anything else finds no signal.  Nothing above
// this interface looks into the definition: what a receiver learns comes
// from the packets.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "receiver/dvb/file_frontend.h"
#include "receiver/dvb/frontend.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/broadcast.h"

namespace vdvb {

class VirtualFrontend : public dvb::Frontend {
 public:
  explicit VirtualFrontend(const Adapter& a) : adapter_(a) {}

  // A generated multiplex locks at once (its streams are generated first
  // when they are not cached yet, which takes a few seconds once); a
  // frequency without a multiplex costs the adapter's scan_ms_per_frequency
  // (at most the deadline), as a real tuner spends its time failing to lock.
  dvb::TuneResult Tune(const dvb::TuneParams& params, std::chrono::milliseconds lock_deadline) override;
  int ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) override;
  bool SetPids(const std::vector<uint16_t>& pids) override;
  int Passes() const override;
  // Lock, and the multiplex's "cn_db" with some noise on it, as a tuner's
  // reading wavers; nothing else is measured.
  bool ReadSignal(dvb::SignalFigures* out) override;
  std::string Error() const override { return error_; }

 private:
  Adapter adapter_;
  std::unique_ptr<Broadcaster> live_;
  std::unique_ptr<dvb::FileFrontend> capture_;
  std::vector<uint16_t> pids_;
  std::string error_;
  std::optional<double> cn_db_;
  std::minstd_rand noise_{std::random_device{}()};
};

// The virtual adapter's frontend when its definition is installed in the
// root; null when it is not (a real tuner is then the one to use), and null
// with `*err` set when the definition cannot be used.  `*definition`, when
// given, receives the definition it plays.  Programs that may also receive
// from a stick choose through receiver::OpenFrontend.
std::unique_ptr<dvb::Frontend> OpenVirtualFrontend(std::string* err, Adapter* definition = nullptr);

}  // namespace vdvb
