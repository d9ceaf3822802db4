// orvoindex: stand-in for the media indexer's command-line client.  It does
// not index; it puts its job into the indexer's queue, which is all the
// appliance's client does before the indexer takes over.
//
//   orvoindex -R <folder>   re-index a folder   -> "R:<folder>"
//   orvoindex -A <file>     add one file        -> "A:<file>"
//   orvoindex -D <file>     withdraw one file   -> "D:<file>"
//
// Exit status 0 when the job is queued, 1 when the queue cannot be written,
// 2 on a usage error (unknown option, relative path).
#include <cstdio>
#include <cstring>

#include "platform/common/paths.h"
#include "platform/index/orvoindex.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strlen(argv[1]) != 2 || argv[1][0] != '-' ||
      !std::strchr("RAD", argv[1][1]) || argv[2][0] != '/') {
    std::fprintf(stderr, "usage: orvoindex -R|-A|-D <absolute path>\n");
    return 2;
  }
  return ORVOIndexQueueAppend(paths::IndexingQueue(), argv[1][1], argv[2]) == 0 ? 0 : 1;
}
