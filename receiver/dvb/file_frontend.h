// file_frontend: a recorded transport stream played in a loop as a tuner.
//
// Lets scan and the guide grabber run on a capture of a real multiplex
// without a stick (tests, the virtual adapter's capture multiplexes, a user
// trying the system on a recording of their own broadcast).  The file is
// mapped, not read: a capture may be large.  Delivery is paced at the
// capture's own bitrate (from its PCRs; without PCR from its TDT/TOT; else
// a typical multiplex rate), so time-outs behave as on air.
#pragma once

#include <chrono>
#include <string>

#include "receiver/dvb/frontend.h"

namespace dvb {

// What a DVB-T multiplex carries, for captures that tell nothing themselves.
constexpr double kTypicalMultiplexBytesPerSecond = 3.0e6;

class FileFrontend : public Frontend {
 public:
  FileFrontend() = default;
  ~FileFrontend() override;
  FileFrontend(const FileFrontend&) = delete;
  FileFrontend& operator=(const FileFrontend&) = delete;

  // Maps the capture and works out its bitrate.  `frequency` is where the
  // capture "broadcasts": Tune() to within 1 MHz of it locks, elsewhere it
  // reports no lock at once (there is nothing to wait for); 0 locks on any
  // frequency.  False, with Error() saying why, when the file cannot be read
  // or holds no transport stream packets.
  bool Open(const std::string& path, long long frequency = 0);

  // Bytes per second the capture is played at; 0 plays as fast as it is read.
  void SetRate(double bytes_per_second) { rate_ = bytes_per_second; }
  double Rate() const { return rate_; }

  TuneResult Tune(const TuneParams& params, std::chrono::milliseconds lock_deadline) override;
  int ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) override;
  int Passes() const override { return tuned_ ? passes_ : 0; }
  std::string Error() const override { return error_; }

 private:
  // Offset of the next packet at or after `pos` that starts with a sync byte
  // followed by another one a packet later (or the file's end); size_ if none.
  size_t NextPacket(size_t pos) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  long long frequency_ = 0;
  double rate_ = kTypicalMultiplexBytesPerSecond;
  bool tuned_ = false;
  size_t pos_ = 0;
  int passes_ = 0;
  unsigned long long delivered_ = 0;  // bytes since Tune()
  std::chrono::steady_clock::time_point start_;
  std::string error_;
};

// The bitrate a capture was recorded at, in bytes per second: from the PCRs
// of its first PCR-carrying PID (packets with a transport error, steps over
// a discontinuity and implausible steps left out), else from the first and
// last TDT/TOT times, else 0 (the capture does not tell).
double CaptureRate(const uint8_t* data, size_t size);

}  // namespace dvb
