// signal: figures from the kernel's statistics, and the status file.
#include "receiver/dvb/signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace dvb {

namespace {

enum Scale { kNotAvailable = 0, kDecibel = 1, kRelative = 2, kCounter = 3 };

double Percent(unsigned long long u) { return static_cast<double>(u) * 100.0 / 65535.0; }

// Error rate from two readings of an error counter and its total counter.
std::optional<double> Rate(const RawStat& err, const RawStat& total, const RawStat* err0,
                           const RawStat* total0) {
  if (err.scale != kCounter || total.scale != kCounter || !err0 || !total0) return std::nullopt;
  if (err0->scale != kCounter || total0->scale != kCounter) return std::nullopt;
  // Counters restart with a new tuning: such a pair says nothing.
  if (total.uvalue <= total0->uvalue || err.uvalue < err0->uvalue) return std::nullopt;
  return static_cast<double>(err.uvalue - err0->uvalue) / static_cast<double>(total.uvalue - total0->uvalue);
}

Json::Value Or(const std::optional<double>& v) { return v ? Json::Value(*v) : Json::Value(); }

// A held file is rewritten in place: every record has the same size, so one
// write replaces the whole of it and leaves no tail of a longer one.
constexpr size_t kRecordBytes = 512;

void WriteRecord(int fd, std::string text) {
  if (text.size() + 1 < kRecordBytes) text.append(kRecordBytes - 1 - text.size(), ' ');
  text += '\n';
  if (pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    (void)!ftruncate(fd, static_cast<off_t>(text.size()));
}

}  // namespace

SignalFigures FiguresFromStats(bool lock, const RawStats& now, const RawStats* before) {
  SignalFigures f;
  f.lock = lock;
  if (now.strength.scale == kDecibel) f.strength_dbm = now.strength.svalue / 1000.0;
  else if (now.strength.scale == kRelative) f.strength_percent = Percent(now.strength.uvalue);
  if (now.cnr.scale == kDecibel) f.cn_db = now.cnr.svalue / 1000.0;
  else if (now.cnr.scale == kRelative) f.quality_percent = Percent(now.cnr.uvalue);
  f.pre_ber = Rate(now.pre_errors, now.pre_total, before ? &before->pre_errors : nullptr,
                   before ? &before->pre_total : nullptr);
  f.post_ber = Rate(now.post_errors, now.post_total, before ? &before->post_errors : nullptr,
                    before ? &before->post_total : nullptr);
  if (now.block_errors.scale == kCounter) f.uncorrected_blocks = now.block_errors.uvalue;
  return f;
}

Json::Value SignalJson(const SignalFigures& f) {
  Json::Value v(Json::objectValue);
  v["lock"] = f.lock;
  v["strength_dbm"] = Or(f.strength_dbm);
  v["strength_percent"] = Or(f.strength_percent);
  v["cn_db"] = Or(f.cn_db);
  v["quality_percent"] = Or(f.quality_percent);
  v["pre_ber"] = Or(f.pre_ber);
  v["post_ber"] = Or(f.post_ber);
  v["uncorrected_blocks"] =
      f.uncorrected_blocks ? Json::Value(static_cast<Json::UInt64>(*f.uncorrected_blocks)) : Json::Value();
  return v;
}

SignalReporter::SignalReporter(std::string program, std::chrono::milliseconds period)
    : program_(std::move(program)), period_(period) {}

SignalReporter::~SignalReporter() {
  // Only our own file goes: another program may hold the tuner by now.
  Json::Value v;
  std::string text;
  if (fileio::ReadFile(paths::SignalStatusFile(), text) && jsonx::Parse(text, v) &&
      jsonx::IntAt(v, "pid", -1) == static_cast<int>(getpid()))
    unlink(paths::SignalStatusFile().c_str());
  if (fd_ >= 0) {
    // Without the right to remove it, the file at least names no holder.
    // A file another program put in its place is another inode: untouched.
    WriteRecord(fd_, "{}");
    close(fd_);
  }
}

bool SignalReporter::Hold(std::string* err) {
  if (fd_ >= 0) return true;
  fd_ = open(paths::SignalStatusFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    if (err) *err = "cannot open " + paths::SignalStatusFile();
    return false;
  }
  // Readers of the status file are not root.
  fchmod(fd_, 0644);
  return true;
}

void SignalReporter::SetFrequency(long long hz) {
  frequency_ = hz;
  next_ = {};  // a new multiplex is reported at once
}

void SignalReporter::Tick(Frontend& fe) {
  auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + period_;
  SignalFigures f;
  if (!fe.ReadSignal(&f)) f = SignalFigures();
  last_ = f;
  Json::Value v = SignalJson(f);
  v["program"] = program_;
  v["pid"] = static_cast<int>(getpid());
  v["frequency"] = static_cast<Json::Int64>(frequency_);
  if (fd_ >= 0) WriteRecord(fd_, jsonx::Compact(v));
  else fileio::WriteFileAtomic(paths::SignalStatusFile(), jsonx::Compact(v), 0644);
}

TuneResult ReportingFrontend::Tune(const TuneParams& params, std::chrono::milliseconds lock_deadline) {
  TuneResult r = inner_->Tune(params, lock_deadline);
  reporter_->SetFrequency(r == TuneResult::kDeviceError ? 0 : params.frequency);
  reporter_->Tick(*inner_);
  return r;
}

int ReportingFrontend::ReadPackets(uint8_t* buf, size_t max_packets, std::chrono::milliseconds timeout) {
  int n = inner_->ReadPackets(buf, max_packets, timeout);
  reporter_->Tick(*inner_);
  return n;
}

}  // namespace dvb
