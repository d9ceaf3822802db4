// sockets: readiness of child programs from the kernel's socket tables.
// See sockets.h.
#include "daemon/tuner/sockets.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orvodtv {

namespace {

constexpr const char* kTunerAddressHex = "7E00007F";  // 127.0.0.126, as the table writes it
constexpr int kListenState = 0x0A;

// Inodes of the listening sockets on `port`, for one address (8 hex digits
// of the IPv4 table, or the same address mapped into IPv6) or any.
void sock_Listeners(const char* table, bool v6, const char* addr_hex, int port,
                    std::vector<unsigned long>& out) {
  FILE* f = fopen(table, "re");
  if (!f) return;
  char line[512];
  if (!fgets(line, sizeof line, f)) {  // the heading
    fclose(f);
    return;
  }
  while (fgets(line, sizeof line, f)) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long inode = 0;
    if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %*d %*d %lu", local, remote, &state,
               &inode) != 4)
      continue;
    if (static_cast<int>(state) != kListenState || inode == 0) continue;
    char* colon = strchr(local, ':');
    if (!colon || strtol(colon + 1, nullptr, 16) != port) continue;
    *colon = '\0';
    if (addr_hex) {
      // IPv4-mapped IPv6 addresses end in the IPv4 address as the v4 table writes it.
      size_t n = strlen(local);
      if (v6 ? (n != 32 || strncmp(local, "0000000000000000FFFF0000", 24) != 0 ||
                strcmp(local + 24, addr_hex) != 0)
             : strcmp(local, addr_hex) != 0)
        continue;
    }
    out.push_back(inode);
  }
  fclose(f);
}

std::vector<unsigned long> sock_ListenersOn(const char* addr_hex, int port) {
  std::vector<unsigned long> inodes;
  sock_Listeners("/proc/net/tcp", false, addr_hex, port, inodes);
  sock_Listeners("/proc/net/tcp6", true, addr_hex, port, inodes);
  return inodes;
}

// Whether one of `pid`'s descriptors is one of the sockets.
bool sock_Holds(pid_t pid, const std::vector<unsigned long>& inodes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char link[64];
  while (!found) {
    struct dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 8) continue;
    link[n] = '\0';
    if (strncmp(link, "socket:[", 8) != 0) continue;
    unsigned long ino = strtoul(link + 8, nullptr, 10);
    for (unsigned long want : inodes)
      if (want == ino) found = true;
  }
  closedir(d);
  return found;
}

// The program name a socket listing shows: the base name of the first
// argument (a program may rename itself there), else the kernel's name.
bool sock_NamedVlc(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[512];
  FILE* f = fopen((base + "/cmdline").c_str(), "re");
  if (f) {
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* slash = strrchr(buf, '/');
    if (strstr(slash ? slash + 1 : buf, "vlc")) return true;
  }
  f = fopen((base + "/comm").c_str(), "re");
  if (!f) return false;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  return strstr(buf, "vlc") != nullptr;
}

// `pid` and its descendants, breadth first (children of every thread).
std::vector<pid_t> sock_Family(pid_t pid) {
  std::vector<pid_t> family{pid};
  for (size_t i = 0; i < family.size() && family.size() < 256; ++i) {
    std::string tasks = "/proc/" + std::to_string(family[i]) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) continue;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = fopen((tasks + "/" + e->d_name + "/children").c_str(), "re");
      if (!f) continue;
      long child;
      while (fscanf(f, "%ld", &child) == 1) family.push_back(static_cast<pid_t>(child));
      fclose(f);
    }
    closedir(d);
  }
  return family;
}

bool sock_OwnedIn(const std::vector<pid_t>& pids, const std::vector<unsigned long>& inodes,
                  bool vlc_only) {
  for (pid_t p : pids)
    if ((!vlc_only || sock_NamedVlc(p)) && sock_Holds(p, inodes)) return true;
  return false;
}

}  // namespace

bool SockTunerListening(int port, pid_t child) {
  std::vector<unsigned long> inodes = sock_ListenersOn(kTunerAddressHex, port);
  if (inodes.empty()) return false;
  // The tuner program serves its channel itself: its own socket is the sign.
  if (child > 0 && sock_OwnedIn(sock_Family(child), inodes, false)) return true;
  // A VLC serving the address counts, as in a full socket listing.
  std::vector<pid_t> all;
  DIR* d = opendir("/proc");
  if (!d) return false;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long p = strtol(e->d_name, &end, 10);
    if (p > 0 && end && *end == '\0') all.push_back(static_cast<pid_t>(p));
  }
  closedir(d);
  return sock_OwnedIn(all, inodes, true);
}

bool SockChildListening(int port, pid_t child) {
  std::vector<unsigned long> inodes = sock_ListenersOn(nullptr, port);
  return !inodes.empty() && sock_OwnedIn(sock_Family(child), inodes, false);
}

}  // namespace orvodtv
