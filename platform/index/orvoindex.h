// orvoindex: the media indexer's entry points.  They append lines
// "<op>:<path>" to the indexer's queue files under /var/spool (op "A" add,
// "D" delete), which the indexer works off and the settings program reads to
// show a folder being indexed.
#pragma once

// Registers (kind 1) or withdraws (kind 6) one file with the media index.
int OLIBOrvoFileIndexAdd(const char* path, int flags, int kind);

// Adds (op 1) or withdraws (op 2) one file's index entry.
int OLIBOrvoIndexAdd(const char* path, int op);

// Removes the metadata directory entries of a file.
int ORVOEARemove(const char* path, int which, int flags);

// True when `path` is `folder` or lies below it, compared by whole path
// components ("/a/bc" is not below "/a/b").
namespace ORVOIndexUtils {
bool IsEqualOrSubPath(const char* path, const char* folder);
}
