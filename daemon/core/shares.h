// shares: the user and share questions of the recording code - who the
// user is, which share folder they may write to.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/common/vocabulary.h"

namespace orvodtv {

// Share-check results: they are the reply codes a recording start ends with.
enum ShareCheck {
  SHARE_WRITABLE = reply::kOk,
  SHARE_NO_USER = reply::kNoUser,
  SHARE_NOT_FOUND = reply::kShareNotFound,
  SHARE_DISABLED = reply::kShareDisabled,
  SHARE_NOT_WRITABLE = reply::kShareNotWritable,
};

// Primary group id of the user, 0 when the user is unknown (or the group id
// is -1).  Callers treat 0 as "no usable group".
gid_t GetUserGid(int uid);

// Whether user `uid` may write to share `share_name`: SHARE_WRITABLE and the
// share's path in `out_path`, or one of the other ShareCheck codes (658 to
// 661, with a log line for 659, 660 and 661).
int CheckShareWritable(int uid, const std::string& share_name, std::string& out_path);

}  // namespace orvodtv
