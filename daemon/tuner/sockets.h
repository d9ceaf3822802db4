// sockets: whether a child program already serves, read from the kernel's
// socket tables (/proc/net/tcp, tcp6) and the owners' descriptor lists.
//
// These replace a socket-listing pipeline run once a second: one read of the
// tables costs well under a millisecond, so start-ups can be watched every
// few milliseconds and confirmed the moment the socket listens.
#pragma once

#include <sys/types.h>

// Whether a program whose name contains "vlc" listens on 127.0.0.126 at
// `port`.  The owner is looked for among `child`'s descendants first (where
// the tuner program runs it), then among all processes.
bool SockTunerListening(int port, pid_t child);

// Whether `child` or one of its descendants listens on TCP `port` on any
// local address.
bool SockChildListening(int port, pid_t child);
