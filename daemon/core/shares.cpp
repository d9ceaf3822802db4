// shares: users and share folders.  See shares.h.
#include "daemon/core/shares.h"

#include "daemon/core/log.h"
#include "platform/account/orvoaccount.h"

namespace orvodtv {

#define LOG_UNIT "misc"

// Returns 0 for a negative uid and for any lookup that fails or gives no user; the gid is copied
// out before the record is freed.
gid_t GetUserGid(int uid) {
  if (uid < 0) return 0;
  ORVOUser* user = nullptr;
  if (ORVOUserGetByUID(static_cast<uid_t>(uid), &user) != 0 || !user) return 0;
  gid_t gid = user->gid;
  ORVOUserFree(user);
  // A group id of -1 becomes 0, which callers read as no usable group.
  if (gid == static_cast<gid_t>(-1)) return 0;
  return gid;
}

// The checks run in order (user, share, disabled flag, writer list); the first failure decides the
// code, and out_path is set only for SHARE_WRITABLE.
int CheckShareWritable(int uid, const std::string& share_name, std::string& out_path) {
  ORVOUser* user = nullptr;
  ORVOShare* share = nullptr;
  int result;
  if (uid < 0 || ORVOUserGetByUID(static_cast<uid_t>(uid), &user) != 0 || !user) {
    result = SHARE_NO_USER;
  } else if (ORVOShareGet(share_name.c_str(), &share) != 0 || !share) {
    LOG("Failed to get share folder:%s", share_name.c_str());
    result = SHARE_NOT_FOUND;
  } else if (share->disabled) {
    LOG("Share [%s] is disable.", share_name.c_str());
    result = SHARE_DISABLED;
  } else if (BlSDKUserIsInList(user->name.c_str(), share->writers)) {
    out_path = share->path;
    result = SHARE_WRITABLE;
  } else {
    LOG("User [%s] does not have write permission on share [%s].", user->name.c_str(),
        share_name.c_str());
    result = SHARE_NOT_WRITABLE;
  }
  // Both pointers start null, so whichever lookups succeeded are freed on every path.
  if (user) ORVOUserFree(user);
  if (share) ORVOShareFree(share);
  return result;
}

}  // namespace orvodtv
