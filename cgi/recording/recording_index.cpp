// recording_index: key frames, segments and playing time of a recording file.
#include "cgi/recording/recording_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace recording {

namespace {

constexpr size_t kPacket = 188;
constexpr int64_t kPtsRoll = int64_t{1} << 33;
// A PMT repeats at least twice a second; a recording that shows none in
// its first 8 MiB is not one we can play.
constexpr uint64_t kHeadScan = 8u << 20;
constexpr uint64_t kEndScan = 4u << 20;
constexpr uint64_t kMaxSegment = 256u << 20;
constexpr size_t kBlock = 1u << 20;

// The packets of [from, to) of a file, read in large blocks; finds the
// packet rhythm again after damage (bytes lost or added on the disk).
class PacketReader {
 public:
  PacketReader(int fd, uint64_t from, uint64_t to) : fd_(fd), pos_(from), to_(to) {}

  // The next packet and its offset, or null at the end or on a read error.
  const uint8_t* Next(uint64_t* offset) {
    for (;;) {
      if (pos_ + kPacket > to_) return nullptr;
      if (!Fill()) return nullptr;
      const uint8_t* p = buf_.data() + (pos_ - buf_at_);
      if (p[0] == 0x47) {
        *offset = pos_;
        pos_ += kPacket;
        return p;
      }
      ++pos_;  // out of step: look for the next sync byte
    }
  }

 private:
  // Makes [pos_, pos_ + 188) available in the buffer.
  bool Fill() {
    if (pos_ >= buf_at_ && pos_ + kPacket <= buf_at_ + buf_.size()) return true;
    const uint64_t want = std::min<uint64_t>(kBlock, to_ - pos_);
    buf_.resize(want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = pread(fd_, &buf_[got], want - got, static_cast<off_t>(pos_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf_.resize(got);
    buf_at_ = pos_;
    return got >= kPacket;
  }

  int fd_;
  uint64_t pos_, to_;
  std::vector<uint8_t> buf_;
  uint64_t buf_at_ = 0;
};

int PidOf(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }
bool UnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }

// Offset of the PES header in a packet that starts one, or 0.
size_t PesStart(const uint8_t* p) {
  if (!UnitStart(p)) return 0;
  const int afc = (p[3] >> 4) & 3;
  if (!(afc & 1)) return 0;
  size_t pos = 4;
  if (afc & 2) pos += 1 + p[4];
  if (pos + 9 > kPacket || p[pos] != 0 || p[pos + 1] != 0 || p[pos + 2] != 1) return 0;
  return pos;
}

// The step from one 33-bit time stamp to the next, taken the short way round.
int64_t PtsStep(int64_t from, int64_t to) {
  int64_t d = (to - from) % kPtsRoll;
  if (d < 0) d += kPtsRoll;
  if (d >= kPtsRoll / 2) d -= kPtsRoll;
  return d;
}

}  // namespace

int64_t PacketPts(const uint8_t* p) {
  const size_t pos = PesStart(p);
  if (!pos || !(p[pos + 7] & 0x80) || pos + 14 > kPacket) return -1;
  const uint8_t* t = p + pos + 9;
  return (int64_t{(t[0] >> 1) & 7} << 30) | (int64_t{t[1]} << 22) | (int64_t{t[2] >> 1} << 15) |
         (int64_t{t[3]} << 7) | (t[4] >> 1);
}

bool StartsKeyFrame(const uint8_t* p, int type) {
  if (!UnitStart(p)) return false;
  const bool adaptation = ((p[3] >> 4) & 2) && p[4] > 0;
  if (adaptation && (p[5] & 0x40)) return true;  // random access indicator
  const size_t pos = PesStart(p);
  if (!pos) return false;
  switch (type) {
    case 0x1B: case 0x24: case 0x01: case 0x02: case 0x10: break;
    default: return true;  // sound: every frame decodes alone
  }
  size_t es = pos + 9 + p[pos + 8];
  for (size_t i = es; i + 3 < kPacket; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t c = p[i + 3];
    if (type == 0x1B) {
      const int nal = c & 0x1F;
      if (nal == 5 || nal == 7) return true;
    } else if (type == 0x24) {
      const int nal = (c >> 1) & 0x3F;
      if ((nal >= 16 && nal <= 21) || (nal >= 32 && nal <= 34)) return true;
    } else if (type == 0x01 || type == 0x02) {
      if (c == 0xB3 || c == 0xB8) return true;
    }
  }
  return false;
}

bool ReadHead(int fd, uint64_t size, int service_id, Head* head) {
  // The first offset where three packets in a row begin with a sync byte.
  uint8_t probe[kPacket * 3 + 4096];
  ssize_t n;
  do n = pread(fd, probe, sizeof probe, 0); while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(kPacket * 3)) return false;
  bool found = false;
  size_t start = 0;
  for (; start + 2 * kPacket < static_cast<size_t>(n) && start < 4096; ++start) {
    if (probe[start] == 0x47 && probe[start + kPacket] == 0x47 && probe[start + 2 * kPacket] == 0x47) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  *head = Head();
  head->first_packet = start;
  live::PmtWatch watch(service_id);
  PacketReader r(fd, start, std::min(size, kHeadScan));
  uint64_t off;
  std::string pat;
  while (const uint8_t* p = r.Next(&off)) {
    if (PidOf(p) == 0 && UnitStart(p)) pat.assign(reinterpret_cast<const char*>(p), kPacket);
    if (watch.Feed(p)) {
      head->codecs = watch.codecs();
      head->pmt_pid = watch.pmt_pid();
      head->pat = pat;
      head->pmt.assign(reinterpret_cast<const char*>(p), kPacket);
      return head->CutPid() >= 0;
    }
  }
  return false;
}

bool BuildIndex(int fd, uint64_t size, int service_id, double min_seconds, Index* index) {
  *index = Index();
  index->size = size;
  if (!ReadHead(fd, size, service_id, &index->head)) return false;
  const int cut_pid = index->head.CutPid();
  const int type = cut_pid == index->head.codecs.video_pid ? index->head.codecs.video_type
                                                           : index->head.codecs.audio_type;
  const int64_t min_step = static_cast<int64_t>(min_seconds * kPtsHz);
  PacketReader r(fd, index->head.first_packet, size);
  uint64_t off;
  bool have = false;
  int64_t raw_prev = 0, prev = 0, last = 0, frame = 0;
  while (const uint8_t* p = r.Next(&off)) {
    if (PidOf(p) != cut_pid) continue;
    const int64_t raw = PacketPts(p);
    if (raw < 0) continue;
    const int64_t pts = have ? prev + PtsStep(raw_prev, raw) : raw;
    if (have && pts > prev && (frame == 0 || pts - prev < frame)) frame = pts - prev;
    last = have ? std::max(last, pts) : pts;
    raw_prev = raw;
    prev = pts;
    have = true;
    if (!StartsKeyFrame(p, type)) continue;
    // The first segments are shorter (1 s, 2 s, ...): the first picture
    // waits only for the first of them.
    const size_t n = index->cuts.size();
    const int64_t step = n > 0 && n < 3 ? std::min<int64_t>(min_step, kPtsHz << (n - 1)) : min_step;
    if (n == 0 || pts - index->cuts.back().pts >= step) index->cuts.push_back(Cut{off, pts});
  }
  index->end_pts = last + (frame > 0 ? frame : kPtsHz / 25);
  return !index->cuts.empty();
}

double ProbeDuration(int fd, uint64_t size, int service_id) {
  Head head;
  if (!ReadHead(fd, size, service_id, &head)) return -1;
  const int pid = head.CutPid();
  int64_t first = -1;
  {
    PacketReader r(fd, head.first_packet, std::min(size, head.first_packet + kEndScan));
    uint64_t off;
    while (const uint8_t* p = r.Next(&off)) {
      if (PidOf(p) == pid && (first = PacketPts(p)) >= 0) break;
    }
  }
  if (first < 0) return -1;
  // The latest time stamp near the end, measured from the first (frames
  // come out of display order, so the largest step counts).
  int64_t longest = -1;
  const uint64_t tail = size > head.first_packet + kEndScan
                            ? size - ((size - head.first_packet) % kPacket) - kEndScan
                            : head.first_packet;
  PacketReader r(fd, tail, size);
  uint64_t off;
  while (const uint8_t* p = r.Next(&off)) {
    if (PidOf(p) != pid) continue;
    const int64_t raw = PacketPts(p);
    if (raw < 0) continue;
    int64_t d = (raw - first) % kPtsRoll;
    if (d < 0) d += kPtsRoll;
    longest = std::max(longest, d);
  }
  return longest < 0 ? -1 : static_cast<double>(longest) / kPtsHz;
}

std::string SegmentBytes(int fd, uint64_t size, const Head& head, uint64_t from, uint64_t to) {
  std::string out;
  if (from < head.first_packet || from >= to || to > size || to - from > kMaxSegment) return out;
  out.reserve(static_cast<size_t>(to - from) + 2 * kPacket);
  out += head.pat;
  out += head.pmt;
  const int video = head.codecs.video_pid, audio = head.codecs.audio_pid;
  bool audio_open = false;  // a sound frame begun in this segment runs on
  PacketReader r(fd, from, size);
  uint64_t off;
  while (const uint8_t* p = r.Next(&off)) {
    const int pid = PidOf(p);
    if (off >= to) {
      // Past the end only the rest of a sound frame begun inside.
      if (!audio_open || off >= to + kEndScan) break;
      if (pid != audio) continue;
      if (UnitStart(p)) break;
    } else if (pid == audio) {
      if (UnitStart(p)) audio_open = true;
      if (!audio_open) continue;  // the end of a frame of the segment before
    } else if (pid != video) {
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), kPacket);
  }
  return out;
}

std::vector<std::string> SegmentTranscodeArgs(const live::Codecs& c) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                                // The segment's own times, so that segments
                                // transcoded one by one join up.
                                "-copyts", "-f", "mpegts", "-i", "pipe:0",
                                "-map", "0:v:0?", "-map", "0:a:0?"};
  if (live::VideoPlaysAsIs(c)) {
    a.insert(a.end(), {"-c:v", "copy"});
  } else {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
                       "-profile:v", "main", "-pix_fmt", "yuv420p",
                       // One key frame, at the start: the next segment brings its own.
                       "-g", "1000", "-sc_threshold", "0",
                       "-vf", "yadif=mode=0:parity=-1:deint=1"});
  }
  if (live::AudioPlaysAsIs(c)) {
    a.insert(a.end(), {"-c:a", "copy"});
  } else {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k", "-ac", "2"});
  }
  a.insert(a.end(), {"-f", "mpegts", "-muxdelay", "0", "-muxpreload", "0", "pipe:1"});
  return a;
}

}  // namespace recording
