// signal: the tuner's signal figures and the status file that shows them.
//
// A user aiming an antenna needs more than "locked": strength, C/N, bit
// error rates and uncorrected blocks, about once a second.  Whoever holds
// the tuner (scan, the guide grabber, tune) reads them from its frontend
// and writes them to one small JSON file; the daemon and the web side read
// that file and never touch the device.  A figure the device does not give
// is missing (null in the file), never made up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "receiver/dvb/frontend.h"

namespace dvb {

// One statistic as the kernel's DVB API reports it (struct dtv_stats):
// scale 0 not available, 1 0.001 dB steps (svalue), 2 relative 0-65535
// (uvalue), 3 a counter (uvalue).
struct RawStat {
  int scale = 0;
  long long svalue = 0;
  unsigned long long uvalue = 0;
};
struct RawStats {
  RawStat strength, cnr, pre_errors, pre_total, post_errors, post_total, block_errors;
};

// The figures of two readings of a device's statistics: strength and C/N as
// they are; the bit error rates from the counters' growth since `before`
// (missing without an earlier reading or when no bit was counted between).
SignalFigures FiguresFromStats(bool lock, const RawStats& now, const RawStats* before);

// The status file's object: {"program", "pid", "frequency", "lock",
// "strength_dbm", "strength_percent", "cn_db", "quality_percent",
// "pre_ber", "post_ber", "uncorrected_blocks"}, null for what is missing.
Json::Value SignalJson(const SignalFigures& f);

// Writes the figures of the frontend about once a second while a program
// holds the tuner; the file goes when the reporter does, so a file left
// behind belongs to a program that is gone (signal_status::Read checks).
class SignalReporter {
 public:
  SignalReporter(std::string program, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~SignalReporter();
  SignalReporter(const SignalReporter&) = delete;
  SignalReporter& operator=(const SignalReporter&) = delete;

  // Opens the status file now, for a program about to give up root: the
  // run directory is root's, so from then on the file is rewritten in place
  // (one write of a fixed-size record) instead of replaced by rename.  When
  // it ends, a program without the right to remove the file leaves it
  // empty of figures.  False with `err` when the file cannot be opened.
  bool Hold(std::string* err);

  // The multiplex now tuned (Hz), 0 while none is.
  void SetFrequency(long long hz);
  // Reads the frontend and writes the file when the period has passed.
  void Tick(Frontend& fe);
  // The last figures read.
  const SignalFigures& Last() const { return last_; }

 private:
  std::string program_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_{};
  long long frequency_ = 0;
  SignalFigures last_;
  int fd_ = -1;  // the held status file, -1 when replaced by rename
};

// A frontend that reports its figures through `reporter` as it is read:
// for a program whose reading loop is another module's (tune's session).
// Tuning sets the reporter's frequency; every read ticks it.
class ReportingFrontend : public Frontend {
 public:
  ReportingFrontend(Frontend* inner, SignalReporter* reporter) : inner_(inner), reporter_(reporter) {}
  TuneResult Tune(const TuneParams& params, std::chrono::milliseconds lock_deadline) override;
  int ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) override;
  bool SetPids(const std::vector<uint16_t>& pids) override { return inner_->SetPids(pids); }
  int Passes() const override { return inner_->Passes(); }
  bool ReadSignal(SignalFigures* out) override { return inner_->ReadSignal(out); }
  std::string Describe() const override { return inner_->Describe(); }
  std::string Error() const override { return inner_->Error(); }

 private:
  Frontend* inner_;
  SignalReporter* reporter_;
};

}  // namespace dvb
