// orvoaccount: the platform's user and share database, as this system uses it.
//
// Users come from the machine's user database (getpwuid_r / getgrnam_r).
// Shares come from the JSON file /etc/orvo/shares.json under the root prefix:
//   { "<share name>": { "path": "/vol1/video",   // absolute, not prefixed
//                       "disabled": false,
//                       "writers": ["alice", "@users"] } }   // "@group": every member
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ORVOUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};

struct ORVOShare {
  std::string name;
  std::string path;
  bool disabled = false;
  std::vector<std::string> writers;  // user names and "@group" entries
};

// 0 and a new record in *out when the user exists; -1 otherwise.
int ORVOUserGetByUID(uid_t uid, ORVOUser** out);
void ORVOUserFree(ORVOUser* user);

// 0 and a new record in *out when the share exists; -1 otherwise.
int ORVOShareGet(const char* name, ORVOShare** out);
void ORVOShareFree(ORVOShare* share);

// Non-zero when `user` is named in `list`, directly or as a member (primary
// or supplementary) of a "@group" entry.
int BlSDKUserIsInList(const char* user, const std::vector<std::string>& list);
