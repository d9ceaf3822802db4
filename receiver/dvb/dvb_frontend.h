// dvb_frontend: a DVB-T/T2 stick as a Frontend.
//
// DvbFrontend holds what a tuner does (parameters to properties, waiting
// for lock with a deadline, PID filters, whole packets out of the byte
// stream) and leaves the device calls to a TunerDevice: the real one on
// libdvbv5 (frontend, demux filters with the DVR tap), or a fake in tests,
// since a machine without a stick cannot run the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "receiver/dvb/frontend.h"
#include "receiver/dvb/signal.h"

namespace dvb {

class TunerDevice {
 public:
  virtual ~TunerDevice() = default;
  // Whether the demodulator knows this delivery system (kernel SYS_* value).
  virtual bool Supports(uint32_t delivery_system) = 0;
  // Sets the DVBv5 properties and starts tuning; false on a device error.
  virtual bool SetProperties(const std::vector<std::pair<uint32_t, uint32_t>>& props) = 0;
  // Reads the lock status; false on a device error.
  virtual bool ReadLock(bool* locked) = 0;
  // Filters these PIDs into the DVR tap (empty: the whole stream).
  virtual bool SetPids(const std::vector<uint16_t>& pids) = 0;
  // Reads transport stream bytes, waiting at most `timeout_ms`: the count,
  // 0 on time-out, -1 on error.
  virtual int Read(uint8_t* buf, size_t max, int timeout_ms) = 0;
  // Reads the lock and the statistics the demodulator keeps (layer 0: the
  // whole signal); false when it keeps none.
  virtual bool ReadStats(bool* locked, RawStats* out) { (void)locked; (void)out; return false; }
  virtual std::string Describe() const { return ""; }
  virtual std::string Error() const = 0;
};

class DvbFrontend : public Frontend {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // `now` and `sleep` default to the steady clock; tests pass their own.
  explicit DvbFrontend(std::unique_ptr<TunerDevice> dev, Now now = nullptr, Sleep sleep = nullptr);

  TuneResult Tune(const TuneParams& params, std::chrono::milliseconds lock_deadline) override;
  int ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) override;
  bool SetPids(const std::vector<uint16_t>& pids) override;
  // After a tuning, locked or not (strength helps aim an antenna before
  // there is a lock); the bit error rates from one reading to the next.
  bool ReadSignal(SignalFigures* out) override;
  std::string Describe() const override { return dev_->Describe(); }
  std::string Error() const override { return error_; }

  // How often the lock status is read while waiting.
  static constexpr std::chrono::milliseconds kLockPoll{50};

 private:
  std::unique_ptr<TunerDevice> dev_;
  Now now_;
  Sleep sleep_;
  bool tuned_ = false;
  bool tuning_ = false;  // parameters set since the last Tune() began
  bool have_stats_ = false;
  RawStats stats_;       // the previous reading, for the error rates
  std::vector<uint8_t> pending_;  // bytes read but not yet a whole packet
  std::string error_;
};

// The real stick: adapter `adapter`, frontend 0, demux 0, DVR 0 through
// libdvbv5.  Null with `err` when the frontend cannot be opened.
std::unique_ptr<TunerDevice> OpenDvbDevice(int adapter, std::string* err);

}  // namespace dvb
