// live_cgi: live.cgi's handler.  A GET from the logged-in page answers the
// transport stream of the channel the daemon streams (started by the page
// with broadcast_connect), until the stream ends, the viewer goes away or
// stalls.  With `channel` (<service id>@<frequency>) it waits for that
// channel: the page asks together with broadcast_connect, and the first
// bytes go out as soon as the tuner serves them.  Before the first byte it
// answers like the other web programs: a JSON reply whose "errno" 624 says
// nothing is streamed.
#pragma once

#include "cgi/common/cgi_basic_handler.h"

class LiveCGI : public cgiBasicHandler {
 public:
  using cgiBasicHandler::cgiBasicHandler;
  bool Process() override;

  // A viewer whose connection takes nothing for this long is dropped: the
  // relay never holds on to a stream nobody reads.
  static const int kStallSeconds = 20;
  // The stream keeps running this long after its last viewer went (a
  // reload, a channel change, a phone that slept): then it is stopped.
  static const int kIdleSeconds = 60;
  // How long a request for a channel waits for the tuner to serve it: a
  // re-tune while a recording ends can take this long on a busy machine.
  static const int kStartSeconds = 30;
};
