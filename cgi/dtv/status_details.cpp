// status_details: what the page's status strip shows beside the daemon's
// state - free space on the recordings share, the running recording and
// whose it is, how many connections the plain stream serves.
//
// Read once when a status wait ends, not at each of its asks: free space
// moves all the time while a recording runs, and a strip that woke up for
// every megabyte would cost the daemon an ask and the page a request for
// nothing anyone needs to see at once.
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cgi/dtv/dtv_api.h"
#include "platform/account/orvoaccount.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/common/vocabulary.h"
#include "platform/media/folderconf.h"

namespace {

// The port the plain stream is served on.
const unsigned kStreamPort = 9006;
const int kStateRecording = 2;

// Established connections whose local port is the stream's, from the
// kernel's socket tables (readable by every user).
int CountConnections(const char* table) {
  std::ifstream in(table);
  std::string line;
  int n = 0;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st;
    if (!(f >> slot >> local >> remote >> st)) continue;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || st != "01") continue;  // 01: established
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == kStreamPort) ++n;
  }
  return n;
}

}  // namespace

int DTVAPI::StreamViewers() {
  return CountConnections("/proc/net/tcp") + CountConnections("/proc/net/tcp6");
}

void DTVAPI::AddStatusDetails(int state) {
  reply_json["viewers"] = StreamViewers();

  // The recordings folder is the folder entry of section "tv_record".
  Json::Value folders;
  if (ORVOVidara::ORVOVideoFolderConfLoad(folders)) {
    for (const Json::Value& f : folders) {
      if (jsonx::StrAt(f, "section") != "tv_record") continue;
      std::string path;
      struct statvfs vfs;
      if (ORVOVidara::ORVOVideoFolderFullPath(f, path) && statvfs(path.c_str(), &vfs) == 0) {
        Json::Value& share = reply_json["share"];
        share["free"] = static_cast<Json::UInt64>(vfs.f_bavail) * vfs.f_frsize;
        share["size"] = static_cast<Json::UInt64>(vfs.f_blocks) * vfs.f_frsize;
      }
      break;
    }
  }

  if (!(state & kStateRecording)) return;
  Json::Value schedule;
  WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
  for (const Json::Value& e : schedule) {
    if (!e.isObject() || jsonx::IntAt(e, "status") != event_status::kRecording) continue;
    Json::Value& rec = reply_json["recording"];
    rec["title"] = jsonx::StrAt(e, "event_name");
    rec["channel"] = jsonx::StrAt(e, "channel");
    const long long uid = jsonx::Int64At(e, "uid");
    ORVOUser* user = nullptr;
    std::string name;
    if (ORVOUserGetByUID(static_cast<uid_t>(uid), &user) == 0 && user) {
      name = user->name;
      ORVOUserFree(user);
    }
    // Whose recording it is: administrators see every name, a plain user
    // only whether it is their own.
    rec["mine"] = !name.empty() && name == login_user;
    if (web_.IsAdmin() && !name.empty()) rec["user"] = name;
    break;
  }
}
