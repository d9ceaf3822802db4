// startup: leftover-child clean-up and guide file migration, both run by the
// entry before the main loop starts.
//
// The clean-up deliberately finds its targets through /proc and signals them
// with kill(2): only processes of the package's own programs are touched,
// never any other process on the machine that happens to share a name.
#include "daemon/main/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "daemon/core/log.h"
#include "daemon/schedule/data.h"
#include "platform/common/channel_id.h"
#include "platform/common/fileio.h"
#include "platform/common/paths.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

#define LOG_UNIT "orvodtv"

namespace {

const char* const kChildNames[] = {"scan", "vlc", "cvlc", "tune"};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsChildName(const std::string& name) {
  for (const char* n : kChildNames)
    if (name == n) return true;
  return false;
}

// True when `path` names an entry directly inside one of the directories.
bool InDir(const std::string& path, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    if (path.size() > d.size() + 1 && path.compare(0, d.size(), d) == 0 &&
        path[d.size()] == '/' && path.find('/', d.size() + 1) == std::string::npos)
      return true;
  }
  return false;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string s(buf);
  // An executable replaced while running reads as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

std::string FirstArgument(const std::string& proc) {
  std::string cmdline;
  if (!fileio::ReadFile(proc + "/cmdline", cmdline)) return "";
  return std::string(cmdline.c_str());  // up to the first NUL
}

}  // namespace

std::vector<pid_t> FindLeftoverChildren() {
  std::vector<pid_t> found;
  // The bin directory as written and with its symbolic links resolved: the
  // kernel reports executables by their resolved path.
  std::vector<std::string> dirs{paths::TargetBinDir()};
  char resolved[PATH_MAX];
  if (realpath(paths::TargetBinDir().c_str(), resolved)) dirs.emplace_back(resolved);

  DIR* d = opendir("/proc");
  if (!d) return found;
  pid_t self = getpid();
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string proc = std::string("/proc/") + e->d_name;
    std::string exe = ReadLink(proc + "/exe");
    std::string arg0 = FirstArgument(proc);
    bool named = IsChildName(BaseName(exe)) || IsChildName(BaseName(arg0));
    if (!named) {
      std::string comm;
      if (fileio::ReadFile(proc + "/comm", comm)) {
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        named = IsChildName(comm);
      }
    }
    if (named && (InDir(exe, dirs) || InDir(arg0, dirs))) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return found;
}

int InterruptLeftoverChildren() {
  int n = 0;
  for (pid_t pid : FindLeftoverChildren())
    if (kill(pid, SIGINT) == 0) ++n;
  return n;
}

void MigrateGuideFiles() {
  std::string dir = paths::GuideDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.find('@') != std::string::npos) continue;
    std::string old_path = dir + "/" + name;
    struct stat st;
    if (lstat(old_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    size_t dot = name.find('.');
    if (dot == std::string::npos) continue;  // not a guide file of any naming

    int sid = 0, freq = 0;
    ORVOVidara::ORVOVideoDTVParserUniqueId(name.c_str() + dot + 1, &sid, &freq);
    if (freq == 0) {
      unlink(old_path.c_str());
      continue;
    }
    std::string new_path = old_path + "@" + std::to_string(freq);
    if (rename(old_path.c_str(), new_path.c_str()) != 0) {
      unlink(old_path.c_str());
      continue;
    }
    ORVOVideoOjson guide;
    guide.load(new_path);
    if (!guide.isObject()) guide = Json::Value(Json::objectValue);
    guide["unique_id"] = chanid::Make(sid, freq).text();
    guide.save();
  }
  closedir(d);
}

void TidyDataFiles() {
  int removed = 0;
  for (const std::string& file : {paths::ScheduleFile(), paths::RepeatScheduleFile(),
                                  paths::RecordIndexFile(), paths::VideoInfoFile()})
    removed += fileio::RemoveStaleTemporaries(file);
  // The log trim's copy has a fixed name; a password the player never took
  // must not outlive the run that wrote it.
  for (const std::string& file : {paths::LogFile() + ".tmp", paths::StreamSecretFile()}) {
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(file.c_str()) == 0) ++removed;
  }
  if (removed > 0) LOG("removed %d temporary file(s) of interrupted writes", removed);
  compactScheduleList();
}

}  // namespace orvodtv
