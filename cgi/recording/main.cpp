// recording.cgi: the recordings' files for the web page (list, download, play).
#include "cgi/recording/recording_cgi.h"

int main() {
  RecordingCGI handler;
  return CgiExitStatus(handler.Run());
}
