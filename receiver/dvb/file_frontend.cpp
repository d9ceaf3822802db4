// file_frontend: looping a capture at its own pace.
#include "receiver/dvb/file_frontend.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace dvb {

namespace {

constexpr uint8_t kSync = 0x47;

int Pid(const uint8_t* p) { return ((p[1] & 0x1f) << 8) | p[2]; }

// The 27 MHz PCR of a packet, or -1.
long long Pcr(const uint8_t* p) {
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  long long base = (static_cast<long long>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) |
                   (p[9] << 1) | (p[10] >> 7);
  long long ext = ((p[10] & 1) << 8) | p[11];
  return base * 300 + ext;
}

int Bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0f); }

// UTC seconds of a TDT/TOT section starting in this packet, or -1.
long long TdtTime(const uint8_t* p) {
  if (Pid(p) != 0x14 || !(p[1] & 0x40) || (p[1] & 0x80)) return -1;
  size_t off = 4;
  if (p[3] & 0x20) off += 1 + p[4];
  if (off >= kPacketSize) return -1;
  off += 1 + p[off];  // pointer field
  if (off + 8 > kPacketSize) return -1;
  const uint8_t* s = p + off;
  if (s[0] != 0x70 && s[0] != 0x73) return -1;
  long long mjd = (s[3] << 8) | s[4];
  return (mjd - 40587) * 86400 + Bcd(s[5]) * 3600 + Bcd(s[6]) * 60 + Bcd(s[7]);
}

}  // namespace

double CaptureRate(const uint8_t* data, size_t size) {
  // The rate is summed over pairs of neighbouring PCRs of one PID that
  // belong together: a packet flagged with a transport error may carry any
  // value in its PCR field, a discontinuity (or a wrap) starts a new time
  // base, and a step of more than a second is not the PCR interval of a
  // multiplex (at most 100 ms) but a gap or a damaged value.  One bad PCR
  // taken as the end of the span once paced a capture received in poor
  // reception at a few bytes a second.
  constexpr long long kMaxStep = 27000000;  // 1 s of the 27 MHz clock
  int pcr_pid = -1;
  long long prev_pcr = -1;
  size_t prev_at = 0;
  double bytes = 0, ticks = 0;
  long long first_tdt = -1, last_tdt = -1;
  size_t tdt_first_at = 0, tdt_last_at = 0;
  for (size_t at = 0; at + kPacketSize <= size; at += kPacketSize) {
    const uint8_t* p = data + at;
    if (p[0] != kSync || (p[1] & 0x80)) continue;  // no sync, or transport error
    long long pcr = Pcr(p);
    if (pcr >= 0 && (pcr_pid < 0 || Pid(p) == pcr_pid)) {
      pcr_pid = Pid(p);
      bool discontinuity = (p[5] & 0x80) != 0;
      long long step = pcr - prev_pcr;
      if (prev_pcr >= 0 && !discontinuity && step > 0 && step <= kMaxStep) {
        bytes += static_cast<double>(at - prev_at);
        ticks += static_cast<double>(step);
      }
      prev_pcr = pcr;
      prev_at = at;
    }
    long long t = TdtTime(p);
    if (t >= 0) {
      if (first_tdt < 0) {
        first_tdt = t;
        tdt_first_at = at;
      } else if (t > first_tdt) {
        last_tdt = t;
        tdt_last_at = at;
      }
    }
  }
  if (ticks > 0 && bytes > 0) return bytes * 27e6 / ticks;
  if (last_tdt > first_tdt && tdt_last_at > tdt_first_at)
    return static_cast<double>(tdt_last_at - tdt_first_at) / static_cast<double>(last_tdt - first_tdt);
  return 0;
}

FileFrontend::~FileFrontend() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
}

bool FileFrontend::Open(const std::string& path, long long frequency) {
  if (data_) {
    munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
  tuned_ = false;
  frequency_ = frequency;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kPacketSize)) {
    close(fd);
    error_ = path + ": not a transport stream (too short or not a file)";
    return false;
  }
  void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (m == MAP_FAILED) {
    error_ = path + ": " + strerror(errno);
    return false;
  }
  data_ = static_cast<const uint8_t*>(m);
  size_ = static_cast<size_t>(st.st_size);
  if (NextPacket(0) >= size_) {
    error_ = path + ": not a transport stream (no packet sync found)";
    munmap(m, size_);
    data_ = nullptr;
    size_ = 0;
    return false;
  }
  double r = CaptureRate(data_, size_);
  rate_ = r > 0 ? r : kTypicalMultiplexBytesPerSecond;
  error_.clear();
  return true;
}

size_t FileFrontend::NextPacket(size_t pos) const {
  for (; pos + kPacketSize <= size_; ++pos) {
    if (data_[pos] != kSync) continue;
    size_t next = pos + kPacketSize;
    // The last packet has no follower to confirm it; a lone 0x47 inside
    // garbage has one only by chance.
    if (next + kPacketSize > size_ || data_[next] == kSync) return pos;
  }
  return size_;
}

TuneResult FileFrontend::Tune(const TuneParams& params, std::chrono::milliseconds) {
  tuned_ = false;
  if (!data_) {
    error_ = "no capture opened";
    return TuneResult::kDeviceError;
  }
  long long d = params.frequency - frequency_;
  if (frequency_ != 0 && (d > 1000000 || d < -1000000)) return TuneResult::kNoLock;
  tuned_ = true;
  pos_ = NextPacket(0);
  passes_ = 0;
  delivered_ = 0;
  start_ = std::chrono::steady_clock::now();
  return TuneResult::kLocked;
}

int FileFrontend::ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) {
  if (!tuned_) {
    error_ = "not tuned";
    return -1;
  }
  if (max_packets == 0) return 0;
  size_t allowed = max_packets;
  if (rate_ > 0) {
    // Packets whose time has come since Tune(); wait for the first one when
    // none is due yet, but never past the time-out.
    auto due_packets = [&]() {
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      double due = secs * rate_ - static_cast<double>(delivered_);
      return due < kPacketSize ? 0 : static_cast<size_t>(due / kPacketSize);
    };
    size_t due = due_packets();
    if (due == 0) {
      double wait = (static_cast<double>(delivered_ + kPacketSize) / rate_) -
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      auto wait_ms = std::chrono::duration<double, std::milli>(wait);
      if (wait_ms > timeout) {
        std::this_thread::sleep_for(timeout);
        return 0;
      }
      std::this_thread::sleep_for(wait_ms);
      due = due_packets();
      if (due == 0) due = 1;
    }
    if (due < allowed) allowed = due;
  }
  size_t n = 0;
  while (n < allowed) {
    size_t at = NextPacket(pos_);
    if (at >= size_) {
      ++passes_;
      at = NextPacket(0);
    }
    memcpy(buf + n * kPacketSize, data_ + at, kPacketSize);
    pos_ = at + kPacketSize;
    ++n;
  }
  delivered_ += n * kPacketSize;
  return static_cast<int>(n);
}

}  // namespace dvb
