// orvovideoindex: stand-in for the media application's video metadata
// indexer.  It queues the folder for the metadata pass instead of doing it.
//
//   orvovideoindex -t videometa -a <folder>   -> "A:<folder>" in the video
//                                                metadata queue
//
// Exit status 0 when the job is queued, 1 when the queue cannot be written,
// 2 on a usage error.
#include <cstdio>
#include <cstring>

#include "platform/common/paths.h"
#include "platform/index/orvoindex.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "-t") != 0 || std::strcmp(argv[2], "videometa") != 0 ||
      std::strcmp(argv[3], "-a") != 0 || argv[4][0] != '/') {
    std::fprintf(stderr, "usage: orvovideoindex -t videometa -a <absolute folder>\n");
    return 2;
  }
  return ORVOIndexQueueAppend(paths::VideoMetadataQueue(), 'A', argv[4]) == 0 ? 0 : 1;
}
