// tvstatus.cgi: one request of the browser client about the TV status.
#include "cgi/tvstatus/dtvstatus.h"

int main() {
  DTVStatusAPI* handler = new DTVStatusAPI();
  bool ok = handler->Run();
  delete handler;
  return CgiExitStatus(ok);
}
