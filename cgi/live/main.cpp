// live.cgi: the live stream of the channel being watched, for the web page.
#include "cgi/live/live_cgi.h"

int main() {
  LiveCGI handler;
  return CgiExitStatus(handler.Run());
}
