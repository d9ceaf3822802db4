// orvoindex: the media indexer's entry points.
//
// The indexer works off two queue files under /var/spool, one line per job,
// "<op letter>:<path>" (op "A" add, "D" delete, "R" re-index a folder):
//   - the indexing queue (orvo_indexing_queue): OLIBOrvoIndexAdd and the
//     program orvoindex write it;
//   - the video metadata queue (orvo_video_metadata.queue):
//     OLIBOrvoFileIndexAdd and the program orvovideoindex write it.
// The settings program reads both to show a folder as being indexed: a
// folder named exactly in the indexing queue (op A or R), or with any path
// below it in the metadata queue.  Lines are appended with one write() on an
// O_APPEND descriptor under an exclusive flock, so concurrent writers never
// interleave or lose a line.
#pragma once

#include <string>

// Registers (kind 1, "A") or withdraws (kind 6, "D") one file in the video
// metadata queue.  `flags` is not used.  0 on success, -1 on failure.
int OLIBOrvoFileIndexAdd(const char* path, int flags, int kind);

// Adds (op 1, "A") or withdraws (op 2, "D") one file's index entry through
// the indexing queue.  0 on success, -1 on failure.
int OLIBOrvoIndexAdd(const char* path, int op);

// Removes the metadata directory entries of a file ("<dir>/@metadir/<name>"
// and everything in it; symbolic links are removed, never followed).
// `which` and `flags` are not used.  0 when nothing of it is left.
int ORVOEARemove(const char* path, int which, int flags);

// Appends the line "<op>:<path>" to `queue` (created 0644 when missing,
// together with its directory).  A path that is empty or holds a line break
// is refused (-1): it would forge or break a queue line.  0 on success.
int ORVOIndexQueueAppend(const std::string& queue, char op, const std::string& path);

// True when `path` is `folder` or lies below it, compared by whole path
// components ("/a/bc" is not below "/a/b").  Repeated and trailing slashes
// and "." components do not count; ".." is resolved lexically.
namespace ORVOIndexUtils {
bool IsEqualOrSubPath(const char* path, const char* folder);
}
