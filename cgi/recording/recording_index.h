// recording_index: what the page needs of a recording file to play it with
// seeking, read from the file itself.  The file is cut into segments that
// each begin on a key frame (a picture decodable on its own), so that a
// segment can be played, or transcoded, without its neighbours: the browser
// then seeks by asking for the segment at that time.  A segment is served as
// the recording's own PAT and PMT followed by the packets of its byte range,
// so any demuxer reads it alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/live/live_relay.h"

namespace recording {

constexpr int64_t kPtsHz = 90000;

// The start of a recording: where its packets begin, its programme's
// streams, and the PAT and PMT packets that make a segment readable alone.
struct Head {
  uint64_t first_packet = 0;   // offset of the first whole packet
  live::Codecs codecs;
  int pmt_pid = -1;
  std::string pat, pmt;        // one 188-byte packet each
  // The PID whose key frames cut the segments: the video, or for radio the sound.
  int CutPid() const { return codecs.video_pid >= 0 ? codecs.video_pid : codecs.audio_pid; }
};

// One place a segment may begin: the packet that starts a key frame, and
// that frame's presentation time (90 kHz, unwrapped over the 33-bit roll).
struct Cut {
  uint64_t offset = 0;
  int64_t pts = 0;
};

// The segments of the first `size` bytes of a file.  A segment runs from one
// cut to the next; the last one ends at `size` (with `end_pts` its end time).
struct Index {
  Head head;
  std::vector<Cut> cuts;
  int64_t end_pts = 0;   // presentation time of the last frame of the cut PID, plus one frame
  uint64_t size = 0;
};

// Reads the head from `fd`.  False when the file is not a transport stream
// or shows no PMT in its first megabytes.  `service_id` picks the programme
// when the file holds more than one.
bool ReadHead(int fd, uint64_t size, int service_id, Head* head);

// Scans the whole file for key frames; segments last at least `min_seconds`
// (longer when key frames are rarer), the first two 1 and 2 s.  False as for ReadHead, or when no key
// frame is found.
bool BuildIndex(int fd, uint64_t size, int service_id, double min_seconds, Index* index);

// The playing time of a file from the first and the last time stamp of its
// cut PID, read at its two ends only (cheap enough for a listing); -1 when
// it cannot be told.
double ProbeDuration(int fd, uint64_t size, int service_id);

// The bytes of the segment [from, to): the head's PAT and PMT, then the
// packets of the video and the sound in that range, less the sound packets
// that continue a frame begun before `from`, plus those after `to` that
// finish a frame begun before it.  Each sound frame thus lies in exactly one
// segment.  Empty when the range does not lie in the file.
std::string SegmentBytes(int fd, uint64_t size, const Head& head, uint64_t from, uint64_t to);

// The presentation time stamp of the PES packet a TS packet starts, or -1.
int64_t PacketPts(const uint8_t* packet);

// Whether the packet starts a frame that decodes on its own (H.264 IDR or
// SPS, HEVC IRAP or parameter sets, MPEG-2 sequence or GOP header, or the
// random-access flag), for the given stream_type.
bool StartsKeyFrame(const uint8_t* packet, int stream_type);

// ffmpeg's arguments (argv[0] included) making of a segment on standard
// input a segment the browser plays on standard output: what plays as it is
// copied, the rest encoded; time stamps kept, so segments follow each other.
std::vector<std::string> SegmentTranscodeArgs(const live::Codecs& c);

}  // namespace recording
