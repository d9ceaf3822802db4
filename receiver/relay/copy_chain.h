// copy_chain: the player chains that only copy the tuner's stream, and the
// copy itself.
//
// The plain stream on its port (with or without a login) and a recording
// file take the tuner's transport stream as it is: it already holds the one
// programme with its own PAT and PMT.  A whole media player to demultiplex
// and multiplex it again costs more CPU than the tuner itself, so those
// chains are copied here; any other chain (transcoding, an operator's own)
// still goes to the player.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace relay {

struct CopyChain {
  enum class Kind { kHttp, kFile };
  Kind kind = Kind::kHttp;
  int port = 0;      // kHttp: the port served on every address
  std::string user;  // kHttp: the login's user, "" for none
  std::string path;  // kFile: the file written
};

// Whether `chain` is exactly one of the chains the daemon builds for a copy:
//   #std{access=http,mux=ts,dst=:<port>}
//   #std{access=http{user=<name>},mux=ts,dst=:<port>}   (name plain or
//       quoted "..." with \" \' \\ escaped)
//   #std{access=file,mux=ts,dst="<absolute path>"}
// Anything else, even a spelling of the same, is left to the player.
bool ParseCopyChain(const std::string& chain, CopyChain* out);

enum class CopyEnd {
  kDeadline,      // ran for its time
  kStopped,       // `stop` said so
  kInputEnded,    // the tuner's stream ended
  kNoInput,       // the tuner's stream could not be had
  kOutputFailed,  // the file could not be written, or the port not had
};

struct CopyOptions {
  std::string source_address;  // the tuner's address
  int source_port = 0;         // the tuner's port (the service id)
  std::string password;        // the login's password (kHttp with a user)
  long deadline_ms = -1;       // -1: none
  // A reader this far behind is dropped (kHttp).
  size_t backlog_limit = 4u << 20;
};

// Copies the tuner's stream to the chain's output until the deadline, a
// stop, the input's end or an output failure.  Runs with the caller's
// rights: the file is created or emptied (never through a link) and the
// port bound as whoever calls.  `err` says what failed.
CopyEnd RunCopy(const CopyChain& chain, const CopyOptions& opt, const std::function<bool()>& stop,
                std::string* err);

}  // namespace relay
