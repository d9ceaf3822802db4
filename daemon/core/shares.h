// shares: the user and share questions of the recording code - who the
// user is, which share folder they may write to.
#pragma once

#include <sys/types.h>

#include <string>

// Share-check results (they double as reply codes).
enum ShareCheck {
  SHARE_WRITABLE = 0,
  SHARE_NO_USER = 658,
  SHARE_NOT_FOUND = 659,
  SHARE_DISABLED = 660,
  SHARE_NOT_WRITABLE = 661,
};

// Primary group id of the user, 0 when the user is unknown (or the group id
// is -1).  Callers treat 0 as "no usable group".
gid_t GetUserGid(int uid);

// Whether user `uid` may write to share `share_name`: SHARE_WRITABLE and the
// share's path in `out_path`, or one of the other ShareCheck codes (658 to
// 661, with a log line for 659, 660 and 661).
int CheckShareWritable(int uid, const std::string& share_name, std::string& out_path);
