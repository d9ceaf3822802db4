// recording_cgi: recording.cgi's handler, the page's way to a recording
// file.  A recording is named by its schedule entry (start_time and the
// channel's "<service id>@<frequency>" as channel_id), the key the page
// already lists it by; its file comes from what the daemon wrote into that
// entry (or the record index for the running one), never from the request.
// Only the user who scheduled it and administrators reach it, and only
// through a page of this server (see Process).
//
//   action=list       size, duration and playability of every recording the user may see
//   action=download   the file, with its name, its length and byte ranges
//   action=playlist   an HLS playlist of the recording cut at key frames
//   action=segment    one segment of it (from, to: its byte range in the file),
//                     as it is when the browser decodes it, else transcoded
//
// Errors of the file actions come with an HTTP status (403, 404, 415, 416)
// and the usual JSON reply, so that a player stops on them.
#pragma once

#include <string>

#include "cgi/common/cgi_basic_handler.h"

class RecordingCGI : public cgiBasicHandler {
 public:
  using cgiBasicHandler::cgiBasicHandler;
  bool Process() override;

  // A segment lasts at least this long (longer when key frames are rarer):
  // long enough that a transcoded one is made faster than it plays, short
  // enough that the first picture comes soon.
  static constexpr double kSegmentSeconds = 4.0;
  // Pictures encoded afresh take the longest to make: shorter segments, so
  // that the first picture and the one after a seek come as soon.
  static constexpr double kTranscodedSegmentSeconds = 2.0;
  // A viewer whose connection takes nothing for this long is given up.
  static const int kStallSeconds = 30;

 private:
  bool List();
  bool Media(const std::string& action);
  bool Fail(int http_status, const char* key, int line);
};

// The byte range a "Range" header asks of a file of `size` bytes: one range
// "bytes=a-b", "bytes=a-" or "bytes=-n".  0: no usable header (the whole
// file is sent); 1: the range in [*first, *last]; -1: not satisfiable (416).
int ParseByteRange(const std::string& header, unsigned long long size, unsigned long long* first,
                   unsigned long long* last);

// The Content-Disposition value for a download of the file `name`: an ASCII
// stand-in for old clients and the exact UTF-8 name (RFC 6266, RFC 5987).
std::string AttachmentHeader(const std::string& name);
