// Placeholders for the platform account, share and index layer until it
// lands; each definition is removed when its real one is written.
#include "platform/account/orvoaccount.h"
#include "platform/index/orvoindex.h"

int ORVOUserGetByUID(uid_t, ORVOUser**) { return -1; }
void ORVOUserFree(ORVOUser* user) { delete user; }
int ORVOShareGet(const char*, ORVOShare**) { return -1; }
void ORVOShareFree(ORVOShare* share) { delete share; }
int BlSDKUserIsInList(const char*, const std::vector<std::string>&) { return 0; }
int OLIBOrvoFileIndexAdd(const char*, int, int) { return 0; }
int OLIBOrvoIndexAdd(const char*, int) { return 0; }
int ORVOEARemove(const char*, int, int) { return 0; }
bool ORVOIndexUtils::IsEqualOrSubPath(const char*, const char*) { return false; }
