// dvb_frontend: tuning logic over a device, and the libdvbv5 device.
#include "receiver/dvb/dvb_frontend.h"

#include <fcntl.h>
#include <linux/dvb/dmx.h>
#include <linux/dvb/frontend.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern "C" {
#include <libdvbv5/dvb-demux.h>
#include <libdvbv5/dvb-fe.h>
}

#include "receiver/dvb/tuning.h"

namespace dvb {

// Without an injected clock or sleep, the steady clock and a real sleep are used, so Tune's lock
// wait and ReadPackets' time-outs run in real time.
DvbFrontend::DvbFrontend(std::unique_ptr<TunerDevice> dev, Now now, Sleep sleep)
    : dev_(std::move(dev)), now_(std::move(now)), sleep_(std::move(sleep)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// All state is reset before anything can fail: after a failed tune, ReadPackets refuses with "not
// tuned", and bytes still pending from the previous multiplex are never mixed into the new one.
TuneResult DvbFrontend::Tune(const TuneParams& params, std::chrono::milliseconds lock_deadline) {
  tuned_ = false;
  tuning_ = false;
  have_stats_ = false;
  pending_.clear();
  std::vector<std::pair<uint32_t, uint32_t>> props;
  if (!KernelProperties(params, &props, &error_)) return TuneResult::kDeviceError;
  // Only DVB-T2 parameters ask for SYS_DVBT2; every other delivery system is checked as SYS_DVBT.
  uint32_t sys = params.delivery == DeliverySystem::kDvbT2 ? SYS_DVBT2 : SYS_DVBT;
  // A DVB-T-only stick cannot receive a DVB-T2 multiplex: no signal, not a fault.
  if (!dev_->Supports(sys)) return TuneResult::kNoLock;
  if (!dev_->SetProperties(props)) {
    error_ = dev_->Error();
    return TuneResult::kDeviceError;
  }
  // Set once the frontend accepted the parameters, so ReadSignal works during the lock wait and
  // after a lost lock; tuned_ waits for a lock.
  tuning_ = true;
  const auto end = now_() + lock_deadline;
  for (;;) {
    bool locked = false;
    // The lock is read before the deadline is checked, so a zero deadline still reads once and a
    // lock found at the deadline counts.
    if (!dev_->ReadLock(&locked)) {
      error_ = dev_->Error();
      return TuneResult::kDeviceError;
    }
    if (locked) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now_());
    if (left.count() <= 0) return TuneResult::kNoLock;
    // Sleeping for the shorter of kLockPoll and the time left makes the last check fall at the
    // deadline instead of after it.
    sleep_(std::min(left, kLockPoll));
  }
  tuned_ = true;
  return TuneResult::kLocked;
}

// The previous sample is passed to FiguresFromStats for comparison; the first call after a tune
// passes null because Tune cleared have_stats_.
bool DvbFrontend::ReadSignal(SignalFigures* out) {
  if (!tuning_) return false;
  bool locked = false;
  RawStats now;
  if (!dev_->ReadStats(&locked, &now)) return false;
  *out = FiguresFromStats(locked, now, have_stats_ ? &stats_ : nullptr);
  stats_ = now;
  have_stats_ = true;
  return true;
}

bool DvbFrontend::SetPids(const std::vector<uint16_t>& pids) {
  if (!dev_->SetPids(pids)) {
    error_ = dev_->Error();
    return false;
  }
  return true;
}

int DvbFrontend::ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) {
  if (!tuned_) {
    error_ = "not tuned";
    return -1;
  }
  const auto end = now_() + timeout;
  for (;;) {
    // Whole packets from what is pending, resynchronising on the sync byte
    // after a short read or an overflow of the DVR buffer.
    size_t n = 0, at = 0;
    // Bytes are skipped one at a time until the 0x47 sync byte; a partial packet at the end stays
    // pending. Example: 3 stray bytes, two whole packets and half a packet give 2, and the half
    // waits for the next read.
    while (n < max_packets && at + kPacketSize <= pending_.size()) {
      if (pending_[at] != 0x47) {
        ++at;
        continue;
      }
      memcpy(buf + n * kPacketSize, pending_.data() + at, kPacketSize);
      at += kPacketSize;
      ++n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    if (n > 0) return static_cast<int>(n);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now_());
    // With nothing pending and no time left this returns 0 without reading, so a zero time-out
    // only drains what is already buffered.
    if (left.count() <= 0) return 0;
    uint8_t chunk[kPacketSize * 64];
    int got = dev_->Read(chunk, sizeof chunk, static_cast<int>(left.count()));
    if (got < 0) {
      error_ = dev_->Error();
      return -1;
    }
    pending_.insert(pending_.end(), chunk, chunk + got);
    // A read that brought nothing once the deadline passed ends the wait; otherwise the loop
    // rescans what arrived.
    if (got == 0 && now_() >= end) return 0;
  }
}

namespace {

// Owns the libdvbv5 frontend handle, one demux descriptor per PID filter and the dvr0 descriptor,
// and releases them all on destruction.
class Dvbv5Device : public TunerDevice {
 public:
  Dvbv5Device(dvb_v5_fe_parms* fe, int adapter) : fe_(fe), adapter_(adapter) {}
  ~Dvbv5Device() override {
    CloseFilters();
    if (dvr_ >= 0) close(dvr_);
    dvb_fe_close(fe_);
  }

  bool Supports(uint32_t sys) override {
    for (int i = 0; i < fe_->num_systems; ++i)
      if (static_cast<uint32_t>(fe_->systems[i]) == sys) return true;
    return false;
  }

  // The delivery system is set through dvb_set_sys instead of being stored; every other property
  // is stored and all of them are committed together by dvb_fe_set_parms.
  bool SetProperties(const std::vector<std::pair<uint32_t, uint32_t>>& props) override {
    for (const auto& p : props) {
      if (p.first == DTV_DELIVERY_SYSTEM) {
        if (dvb_set_sys(fe_, static_cast<fe_delivery_system_t>(p.second)) != 0)
          return Fail("cannot select the delivery system");
        continue;
      }
      dvb_fe_store_parm(fe_, p.first, p.second);
    }
    if (dvb_fe_set_parms(fe_) != 0) return Fail("the frontend refused the parameters");
    return true;
  }

  // dvb_fe_get_stats refreshes libdvbv5's cached status, which DTV_STATUS is then read from.
  bool ReadLock(bool* locked) override {
    if (dvb_fe_get_stats(fe_) != 0) return Fail("cannot read the frontend status");
    uint32_t status = 0;
    dvb_fe_retrieve_stats(fe_, DTV_STATUS, &status);
    *locked = (status & FE_HAS_LOCK) != 0;
    return true;
  }

  std::string Describe() const override {
    std::string d = std::string("adapter") + std::to_string(adapter_) + " frontend0 \"" + fe_->info.name + "\", systems";
    for (int i = 0; i < fe_->num_systems; ++i) {
      unsigned sys = static_cast<unsigned>(fe_->systems[i]);
      d += " ";
      // Systems that delivery_system_name has no name for are printed as their number.
      d += sys < 20 && delivery_system_name[sys] ? delivery_system_name[sys] : std::to_string(sys).c_str();
    }
    return d;
  }

  bool ReadStats(bool* locked, RawStats* out) override {
    if (dvb_fe_get_stats(fe_) != 0) return Fail("cannot read the frontend status");
    uint32_t status = 0;
    dvb_fe_retrieve_stats(fe_, DTV_STATUS, &status);
    *locked = (status & FE_HAS_LOCK) != 0;
    // Only layer 0 is read; a statistic the driver lacks is left as a default RawStat.
    auto take = [&](unsigned cmd, RawStat* r) {
      dtv_stats* st = dvb_fe_retrieve_stats_layer(fe_, cmd, 0);
      *r = RawStat();
      if (!st) return;
      r->scale = st->scale;
      r->svalue = st->svalue;
      r->uvalue = st->uvalue;
    };
    take(DTV_STAT_SIGNAL_STRENGTH, &out->strength);
    take(DTV_STAT_CNR, &out->cnr);
    take(DTV_STAT_PRE_ERROR_BIT_COUNT, &out->pre_errors);
    take(DTV_STAT_PRE_TOTAL_BIT_COUNT, &out->pre_total);
    take(DTV_STAT_POST_ERROR_BIT_COUNT, &out->post_errors);
    take(DTV_STAT_POST_TOTAL_BIT_COUNT, &out->post_total);
    take(DTV_STAT_ERROR_BLOCK_COUNT, &out->block_errors);
    return true;
  }

  // Filters from an earlier call are closed first, so the new list replaces the old one; each PID
  // gets its own demux descriptor routed to dvr0 through DMX_OUT_TS_TAP with a 256 KiB buffer.
  bool SetPids(const std::vector<uint16_t>& pids) override {
    CloseFilters();
    std::vector<uint16_t> want = pids;
    if (want.empty()) want.push_back(0x2000);  // the kernel's "every PID"
    for (uint16_t pid : want) {
      int fd = dvb_dmx_open(adapter_, 0);
      if (fd < 0) return Fail("cannot open the demux");
      filters_.push_back(fd);
      if (dvb_set_pesfilter(fd, pid, DMX_PES_OTHER, DMX_OUT_TS_TAP, 256 * 1024) != 0)
        return Fail("cannot filter PID " + std::to_string(pid));
    }
    // dvr0 is opened once, non-blocking, and kept across later SetPids calls.
    if (dvr_ < 0) {
      std::string path = "/dev/dvb/adapter" + std::to_string(adapter_) + "/dvr0";
      dvr_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (dvr_ < 0) return Fail(path + ": " + strerror(errno));
    }
    return true;
  }

  int Read(uint8_t* buf, size_t max, int timeout_ms) override {
    // Reading before any SetPids opens the device with the filter for every PID.
    if (dvr_ < 0 && !SetPids({})) return -1;
    pollfd p = {dvr_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    // An interrupted poll reads as a time-out, and ReadPackets keeps waiting until its own
    // deadline.
    if (r < 0) return errno == EINTR ? 0 : (Fail("poll failed"), -1);
    if (r == 0) return 0;
    ssize_t n = read(dvr_, buf, max);
    if (n < 0) {
      // An overflow loses data, not the device: read on.
      if (errno == EAGAIN || errno == EOVERFLOW || errno == EINTR) return 0;
      Fail(std::string("DVR read: ") + strerror(errno));
      return -1;
    }
    return static_cast<int>(n);
  }

  std::string Error() const override { return error_; }

 private:
  bool Fail(const std::string& e) {
    error_ = e;
    return false;
  }
  void CloseFilters() {
    for (int fd : filters_) dvb_dmx_close(fd);
    filters_.clear();
  }

  dvb_v5_fe_parms* fe_;
  int adapter_;
  // -1 until SetPids opens dvr0.
  int dvr_ = -1;
  std::vector<int> filters_;
  std::string error_;
};

}  // namespace

std::unique_ptr<TunerDevice> OpenDvbDevice(int adapter, std::string* err) {
  // No node, no adapter: asked anyway, libdvbv5 loses the path it formatted
  // for the look-up (the machine's own /dev, as libdvbv5 knows no root).
  const std::string node = "/dev/dvb/adapter" + std::to_string(adapter) + "/frontend0";
  // The node is checked first; without it, dvb_fe_open is not called at all and the function
  // returns null.
  dvb_v5_fe_parms* fe = access(node.c_str(), F_OK) == 0 ? dvb_fe_open(adapter, 0, 0, 0) : nullptr;
  if (!fe) {
    if (err) *err = "cannot open DVB adapter " + std::to_string(adapter) + " frontend 0";
    return nullptr;
  }
  return std::unique_ptr<TunerDevice>(new Dvbv5Device(fe, adapter));
}

}  // namespace dvb
