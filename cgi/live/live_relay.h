// live_relay: the page's low-latency live path.  live.cgi hands the browser
// the transport stream the tuner serves for the channel being streamed, as
// it comes, for the page's Media Source player: a first frame in about a
// second instead of a whole 5-second segment.  What browsers decode (H.264
// video, AAC sound) passes untouched; anything else is transcoded by ffmpeg
// with the encoder's smallest delay.  The choice is read from the channel's
// PMT, so it is the same on every watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace live {

// The elementary streams of one service as its PMT lists them: the first
// video and the first audio stream (0 when there is none).
struct Codecs {
  int video_type = 0;   // ISO/IEC 13818-1 stream_type
  int audio_type = 0;   // stream_type; 0x81 also for AC-3 announced by descriptor
  int video_pid = -1;   // the PIDs of those two streams, -1 when there is none
  int audio_pid = -1;
};

// Reads PAT and PMT out of 188-byte packets until the PMT of `service_id`
// (or of the stream's only programme, see ReadPat) has come.  Sections are taken from one packet each: PAT and PMT of a
// single service fit in one, and a section cut across packets is simply
// waited for again (they repeat every few hundred milliseconds).
class PmtWatch {
 public:
  explicit PmtWatch(int service_id) : service_id_(service_id) {}
  // One packet; true once the service's PMT has been read.
  bool Feed(const uint8_t* packet);
  bool Done() const { return done_; }
  const Codecs& codecs() const { return codecs_; }
  int pmt_pid() const { return pmt_pid_; }

 private:
  void ReadPat(const uint8_t* section, size_t size);
  void ReadPmt(const uint8_t* section, size_t size);

  int service_id_;
  int program_ = 0;   // the programme number its PMT carries
  int pmt_pid_ = -1;
  bool done_ = false;
  Codecs codecs_;
};

bool VideoPlaysAsIs(const Codecs& c);   // H.264, or no picture (radio)
bool AudioPlaysAsIs(const Codecs& c);   // AAC (ADTS or LATM), or no sound
bool PassesUntouched(const Codecs& c);

// ffmpeg's arguments (argv[0] included) reading the stream from standard
// input and writing a transport stream the page's player decodes to standard
// output: what plays as it is copied, the rest encoded without B-frames, a
// key frame every second and the zero-latency tuning.
std::vector<std::string> TranscodeArgs(const Codecs& c);

}  // namespace live
