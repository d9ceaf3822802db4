// frontend: a tuner that delivers transport stream packets.
//
// Everything that reads broadcast tables (scan, the guide grabber) talks to
// this interface only, so a real DVB-T stick, the virtual adapter and a
// recorded capture played in a loop feed the same table reader.  A frontend
// is used by one thread; Tune() may be called again to change multiplex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dvb {

constexpr size_t kPacketSize = 188;

enum class DeliverySystem { kDvbT, kDvbT2 };

// Tuning parameters of one multiplex.  The string members use the channel
// list's own spelling ("FEC_2_3", "QAM_64", "TRANSMISSION_MODE_8K",
// "GUARD_INTERVAL_1_8", "HIERARCHY_NONE", "INVERSION_AUTO"), so a channel
// line or a tuning-file entry converts without a table in between; every
// "..._AUTO" value leaves the choice to the demodulator.
struct TuneParams {
  long long frequency = 0;     // Hz
  long long bandwidth = 0;     // Hz, 0 = auto
  DeliverySystem delivery = DeliverySystem::kDvbT;
  std::string inversion = "INVERSION_AUTO";
  std::string modulation = "QAM_AUTO";
  std::string fec_hp = "FEC_AUTO";
  std::string fec_lp = "FEC_AUTO";
  std::string transmission = "TRANSMISSION_MODE_AUTO";
  std::string guard = "GUARD_INTERVAL_AUTO";
  std::string hierarchy = "HIERARCHY_AUTO";
  int plp_id = -1;             // DVB-T2 physical layer pipe, -1 = auto
};

enum class TuneResult {
  kLocked,       // packets can be read
  kNoLock,       // the deadline passed without a signal lock
  kDeviceError,  // the device could not be opened or refused the parameters
};

// What the tuner measures of the signal; each figure only when the device
// gives it (see signal.h).
struct SignalFigures {
  bool lock = false;
  std::optional<double> strength_dbm;      // signal strength, dBm
  std::optional<double> strength_percent;  // the demodulator's own relative strength, 0-100
  std::optional<double> cn_db;             // carrier to noise, dB
  std::optional<double> quality_percent;   // relative C/N when no dB figure is given, 0-100
  std::optional<double> pre_ber;           // bit error rate before the inner code
  std::optional<double> post_ber;          // after it
  std::optional<uint64_t> uncorrected_blocks;  // since tuning
};

class Frontend {
 public:
  virtual ~Frontend() = default;

  // Tunes and waits for lock at most `lock_deadline`.  After kLocked the
  // packet stream starts from a fresh point (no packets of the previous
  // multiplex are delivered).
  virtual TuneResult Tune(const TuneParams& params, std::chrono::milliseconds lock_deadline) = 0;

  // Reads up to `max_packets` whole 188-byte packets into `buf`, waiting at
  // most `timeout` for the first one.  Returns the number of packets read,
  // 0 on time-out, -1 when the source failed or is not tuned.
  virtual int ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) = 0;

  // Narrows delivery to these PIDs (a real frontend sets demux filters);
  // an empty set means all.  Sources that always deliver everything may
  // ignore it: readers must cope with PIDs they did not ask for.
  virtual bool SetPids(const std::vector<uint16_t>& pids) { (void)pids; return true; }

  // How many times a looping source (a recorded capture) has started over
  // since the last Tune(); -1 for a live source.  A reader that waits for
  // tables which a capture never holds can end after one whole pass.
  virtual int Passes() const { return -1; }

  // The signal's figures now; false when the tuner measures none (not
  // tuned, or a source without a signal such as a capture).
  virtual bool ReadSignal(SignalFigures* out) { (void)out; return false; }

  // What the tuner is, for logs: the demodulator's name and the delivery
  // systems it knows ("" when there is nothing to say).
  virtual std::string Describe() const { return ""; }

  // What went wrong last, for logs.
  virtual std::string Error() const { return ""; }
};

}  // namespace dvb
