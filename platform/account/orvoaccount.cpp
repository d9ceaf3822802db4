// orvoaccount: users from the machine's user database, shares from
// etc/orvo/shares.json under the root prefix, and the write-access list test.
//
// Nothing is cached: every call asks the user database or reads the share
// file afresh, so a change made by the administrator counts at the next call
// and the functions are safe on any thread (the *_r lookups only).
#include "platform/account/orvoaccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace {

// Buffer size for the getpw*_r / getgr*_r calls; grown on ERANGE so a group
// with many members is still read whole.
size_t acct_InitialBuffer() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

bool acct_UserByName(const char* name, struct passwd* pw, std::vector<char>& buf) {
  buf.resize(acct_InitialBuffer());
  for (;;) {
    struct passwd* res = nullptr;
    int rc = getpwnam_r(name, pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && res != nullptr;
  }
}

// Whether `user` belongs to group `group`: listed as a member, or the group
// is the user's primary group (the group database does not list those).
bool acct_UserInGroup(const char* user, const char* group) {
  std::vector<char> buf(acct_InitialBuffer());
  struct group gr;
  struct group* res = nullptr;
  for (;;) {
    int rc = getgrnam_r(group, &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    break;
  }
  for (char** m = gr.gr_mem; m && *m; ++m)
    if (std::strcmp(*m, user) == 0) return true;
  struct passwd pw;
  std::vector<char> pwbuf;
  return acct_UserByName(user, &pw, pwbuf) && pw.pw_gid == gr.gr_gid;
}

}  // namespace

int ORVOUserGetByUID(uid_t uid, ORVOUser** out) {
  if (!out) return -1;
  *out = nullptr;
  std::vector<char> buf(acct_InitialBuffer());
  struct passwd pw;
  struct passwd* res = nullptr;
  for (;;) {
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return -1;
    break;
  }
  ORVOUser* u = new ORVOUser;
  u->name = pw.pw_name ? pw.pw_name : "";
  u->uid = pw.pw_uid;
  u->gid = pw.pw_gid;
  *out = u;
  return 0;
}

void ORVOUserFree(ORVOUser* user) { delete user; }

int ORVOShareGet(const char* name, ORVOShare** out) {
  if (!out) return -1;
  *out = nullptr;
  if (!name || !*name) return -1;
  std::string text;
  Json::Value all;
  if (!fileio::ReadFile(paths::SharesFile(), text) || !jsonx::Parse(text, all)) return -1;
  const Json::Value& rec = jsonx::Get(all, std::string(name));
  if (!rec.isObject()) return -1;
  // A share is a place on disk: without an absolute path it cannot be used
  // and is treated as unknown rather than as the current directory.
  std::string path = jsonx::StrAt(rec, "path");
  if (path.empty() || path[0] != '/') return -1;

  ORVOShare* s = new ORVOShare;
  s->name = name;
  s->path = path;
  s->disabled = jsonx::BoolAt(rec, "disabled");
  const Json::Value& writers = jsonx::Get(rec, "writers");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(writers); ++i) {
    const Json::Value& w = jsonx::At(writers, i);
    if (w.isString()) s->writers.push_back(w.asString());
  }
  *out = s;
  return 0;
}

void ORVOShareFree(ORVOShare* share) { delete share; }

int BlSDKUserIsInList(const char* user, const std::vector<std::string>& list) {
  if (!user || !*user) return 0;
  for (const std::string& entry : list) {
    if (entry.size() > 1 && entry[0] == '@') {
      if (acct_UserInGroup(user, entry.c_str() + 1)) return 1;
    } else if (entry == user) {
      return 1;
    }
  }
  return 0;
}
