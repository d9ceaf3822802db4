// live_relay: PMT reading and the codec choice of the page's live path.
#include "cgi/live/live_relay.h"

namespace live {

namespace {

constexpr size_t kPacket = 188;

// The section a packet starts (payload unit start), or null.
const uint8_t* SectionStart(const uint8_t* p, size_t* size) {
  if (p[0] != 0x47 || !(p[1] & 0x40)) return nullptr;
  size_t pos = 4;
  const int afc = (p[3] >> 4) & 3;
  if (!(afc & 1)) return nullptr;  // no payload
  if (afc & 2) pos += 1 + p[4];
  if (pos >= kPacket) return nullptr;
  pos += 1 + p[pos];  // pointer field
  if (pos + 3 > kPacket) return nullptr;
  const size_t length = 3 + (((p[pos + 1] & 0x0F) << 8) | p[pos + 2]);
  if (pos + length > kPacket || length < 12) return nullptr;
  *size = length;
  return p + pos;
}

}  // namespace

bool PmtWatch::Feed(const uint8_t* p) {
  if (done_) return true;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  if (pid != 0 && pid != pmt_pid_) return false;
  size_t size = 0;
  const uint8_t* s = SectionStart(p, &size);
  if (!s) return false;
  if (pid == 0 && s[0] == 0x00) ReadPat(s, size);
  else if (pid == pmt_pid_ && s[0] == 0x02) ReadPmt(s, size);
  return done_;
}

void PmtWatch::ReadPat(const uint8_t* s, size_t size) {
  // Programme loop between the 8-byte header and the CRC.  The tuner's
  // player sends the one service it picked out under a number of its own
  // (1): the first programme serves when the service id is not listed.
  int first = 0, first_pid = -1;
  for (size_t i = 8; i + 4 <= size - 4; i += 4) {
    const int program = (s[i] << 8) | s[i + 1];
    const int pid = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
    if (program == 0) continue;  // the network PID
    if (program == service_id_) {
      program_ = program;
      pmt_pid_ = pid;
      return;
    }
    if (!first) first = program, first_pid = pid;
  }
  program_ = first;
  pmt_pid_ = first_pid;
}

void PmtWatch::ReadPmt(const uint8_t* s, size_t size) {
  if (((s[3] << 8) | s[4]) != program_) return;
  const size_t info = ((s[10] & 0x0F) << 8) | s[11];
  Codecs c;
  for (size_t i = 12 + info; i + 5 <= size - 4;) {
    const int type = s[i];
    const size_t es_info = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
    int audio = 0, video = 0;
    switch (type) {
      case 0x01: case 0x02: case 0x1B: case 0x24: case 0x10: video = type; break;
      case 0x03: case 0x04: case 0x0F: case 0x11: case 0x81: case 0x87: audio = type; break;
      case 0x06:
        // Private data: AC-3 / E-AC-3 announced by a descriptor.
        for (size_t d = i + 5; d + 2 <= i + 5 + es_info && d + 2 <= size - 4; d += 2 + s[d + 1])
          if (s[d] == 0x6A || s[d] == 0x7A) audio = 0x81;
        break;
      default: break;
    }
    const int pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
    if (video && !c.video_type) c.video_type = video, c.video_pid = pid;
    if (audio && !c.audio_type) c.audio_type = audio, c.audio_pid = pid;
    i += 5 + es_info;
  }
  codecs_ = c;
  done_ = true;
}

bool VideoPlaysAsIs(const Codecs& c) { return c.video_type == 0x1B || c.video_type == 0; }
bool AudioPlaysAsIs(const Codecs& c) {
  return c.audio_type == 0 || c.audio_type == 0x0F || c.audio_type == 0x11;
}
bool PassesUntouched(const Codecs& c) { return VideoPlaysAsIs(c) && AudioPlaysAsIs(c); }

std::vector<std::string> TranscodeArgs(const Codecs& c) {
  std::vector<std::string> a = {
      "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
      // Start on what has come: no input buffering, and the probing ends as
      // soon as each stream's parameters are known.  The relay has read the
      // PMT already, so a long look adds only delay: half a second of it
      // and the frame-rate guess (20 frames) cost a first picture ~0.4 s.
      // (An analyse duration of 0 would mean ffmpeg's default of 5 s.)
      "-fflags", "+nobuffer+genpts", "-flags", "low_delay",
      "-probesize", "262144", "-analyzeduration", "100000", "-fpsprobesize", "0",
      "-f", "mpegts", "-i", "pipe:0", "-map", "0:v:0?", "-map", "0:a:0?"};
  if (VideoPlaysAsIs(c)) {
    a.insert(a.end(), {"-c:v", "copy"});
  } else {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                       "-profile:v", "main", "-pix_fmt", "yuv420p", "-bf", "0",
                       "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
                       "-b:v", "1500k", "-maxrate", "2000k", "-bufsize", "1000k",
                       // Broadcast SD is interlaced; only interlaced frames are touched.
                       "-vf", "yadif=mode=0:parity=-1:deint=1"});
  }
  if (AudioPlaysAsIs(c)) {
    a.insert(a.end(), {"-c:a", "copy"});
  } else {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2"});
  }
  a.insert(a.end(), {"-f", "mpegts", "-muxdelay", "0", "-muxpreload", "0",
                     "-flush_packets", "1", "pipe:1"});
  return a;
}

}  // namespace live
