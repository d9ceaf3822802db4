// dtvstatus: tvstatus.cgi's handler.  Asks the daemon for its status
// ("action=dtv_status") and hands five of its members to the browser client.
#pragma once

#include "cgi/common/cgi_basic_handler.h"

class DTVStatusAPI : public cgiBasicHandler {
 public:
  using cgiBasicHandler::cgiBasicHandler;
  ~DTVStatusAPI() override = default;
  bool Process() override;
};
