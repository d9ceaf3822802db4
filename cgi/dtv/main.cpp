// dtv.cgi: one request of the web page to the TV daemon.
#include "cgi/dtv/dtv_api.h"

int main() {
  DTVAPI* handler = new DTVAPI();
  bool ok = handler->Run();
  delete handler;
  return CgiExitStatus(ok);
}
