// virtual_frontend: tuning the virtual adapter's multiplexes.
#include "receiver/virtual/virtual_frontend.h"

#include <algorithm>

#include "receiver/virtual/proc.h"

namespace vdvb {

dvb::TuneResult VirtualFrontend::Tune(const dvb::TuneParams& params,
                                      std::chrono::milliseconds lock_deadline) {
  live_.reset();
  capture_.reset();
  error_.clear();
  cn_db_.reset();
  const Multiplex* m = adapter_.FindMultiplex(params.frequency);
  // A demodulator set to the other delivery system, or to a PLP the
  // multiplex does not carry, finds no signal it can lock to.
  bool t2 = params.delivery == dvb::DeliverySystem::kDvbT2;
  if (m && (m->t2 != t2 || (t2 && params.plp_id >= 0 && params.plp_id != m->plp))) m = nullptr;
  if (m) cn_db_ = m->cn_db;
  if (!m) {
    long long wait = std::min<long long>(adapter_.scan_ms_per_frequency, lock_deadline.count());
    vproc::SleepUnlessStopped(static_cast<int>(std::max<long long>(wait, 0)));
    error_ = "no signal on " + std::to_string(params.frequency) + " Hz";
    return dvb::TuneResult::kNoLock;
  }
  if (!m->capture.empty()) {
    auto f = std::make_unique<dvb::FileFrontend>();
    if (!f->Open(m->capture, m->frequency)) {
      error_ = f->Error();
      return dvb::TuneResult::kDeviceError;
    }
    dvb::TuneResult r = f->Tune(params, lock_deadline);
    if (r != dvb::TuneResult::kLocked) {
      error_ = f->Error();
      return r;
    }
    if (!pids_.empty()) f->SetPids(pids_);
    capture_ = std::move(f);
    return r;
  }
  live_ = Broadcaster::Open(adapter_, *m, &error_);
  if (!live_) return dvb::TuneResult::kDeviceError;
  if (!pids_.empty()) live_->SetPids(pids_);
  return dvb::TuneResult::kLocked;
}

int VirtualFrontend::ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) {
  if (live_) return static_cast<int>(live_->Read(buf, max_packets, timeout));
  if (capture_) return capture_->ReadPackets(buf, max_packets, timeout);
  return -1;
}

bool VirtualFrontend::SetPids(const std::vector<uint16_t>& pids) {
  pids_ = pids;
  if (live_) live_->SetPids(pids);
  if (capture_) return capture_->SetPids(pids);
  return true;
}

bool VirtualFrontend::ReadSignal(dvb::SignalFigures* out) {
  if (!live_ && !capture_) return false;
  *out = dvb::SignalFigures();
  out->lock = true;
  if (cn_db_) {
    // Within half a dB either way, in tenths: what a reading does from one
    // second to the next while nothing moves.
    std::uniform_int_distribution<int> tenths(-5, 5);
    out->cn_db = *cn_db_ + tenths(noise_) / 10.0;
  }
  return true;
}

int VirtualFrontend::Passes() const { return capture_ ? capture_->Passes() : -1; }

std::unique_ptr<dvb::Frontend> OpenVirtualFrontend(std::string* err, Adapter* definition) {
  if (err) err->clear();
  if (!AdapterInstalled()) return nullptr;
  Adapter a;
  if (!LoadAdapter(&a, err)) return nullptr;
  if (definition) *definition = a;
  return std::make_unique<VirtualFrontend>(a);
}

}  // namespace vdvb
