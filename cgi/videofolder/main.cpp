// videofolder.cgi: one request of the settings page for video folders and TV.
#include "cgi/videofolder/action_video_folder.h"

int main() {
  VideoFolderHandler* handler = new VideoFolderHandler();
  bool ok = handler->Run();
  delete handler;
  return CgiExitStatus(ok);
}
