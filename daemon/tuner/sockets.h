// sockets: whether a child program already serves, read from the kernel's
// socket tables (/proc/net/tcp, tcp6) and the owners' descriptor lists.
//
// These replace a socket-listing pipeline run once a second: one read of the
// tables costs well under a millisecond, so start-ups can be watched every
// few milliseconds and confirmed the moment the socket listens.
#pragma once

#include <sys/types.h>

namespace orvodtv {

// Whether the tuner serves on 127.0.0.126 at `port`: the socket listens and
// belongs to `child` (the tuner program, which serves itself) or one of its
// descendants, or else to a program whose name contains "vlc" anywhere (a
// tuner that has VLC serve for it).
bool SockTunerListening(int port, pid_t child);

// Whether `child` or one of its descendants listens on TCP `port` on any
// local address.
bool SockChildListening(int port, pid_t child);

}  // namespace orvodtv
