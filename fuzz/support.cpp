// support: the fuzz targets' private root and checks.
#include "fuzz/support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace fz {

namespace {

void RemoveRoot();

// The root's path for RemoveRoot: a plain array, still there at exit after
// the static string in Root() has been destroyed (its destructor was
// registered after RemoveRoot, so it runs first).
char g_root[64];

void MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// A fuzzing run leaves no root behind.
void RemoveRoot() {
  if (g_root[0]) nftw(g_root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& Root() {
  static const std::string root = [] {
    // In memory where the machine has /dev/shm: the daemon's saves flush
    // every file (fsync), which on a disk costs milliseconds an input; the
    // code the input goes through is the same either way.
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "%s/orvofuzz.XXXXXX",
             access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp");
    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      abort();
    }
    std::string r = tmpl;
    for (const char* d : {"/var/packages/Vidara/etc", "/var/packages/Vidara/etc/EPG",
                          "/var/log", "/var/run", "/tmp", "/var/spool", "/etc/orvo"})
      MakeDirs(r + d);
    setenv("ORVODTV_ROOT", r.c_str(), 1);
    snprintf(g_root, sizeof g_root, "%s", tmpl);
    atexit(RemoveRoot);
    return r;
  }();
  return root;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) {
      perror("write");
      abort();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

void KeepLogShort() {
  static unsigned inputs = 0;
  if (++inputs % 4096 == 0) truncate(paths::LogFile().c_str(), 0);
}

void ForgetParserState() {
  Json::Value v;
  (void)jsonx::Parse("0", v);
}

void Fail(const char* expr, const char* note, const char* file, int line) {
  fprintf(stderr, "%s:%d: expectation failed: %s (%s)\n", file, line, expr, note);
  abort();
}

}  // namespace fz

// AddressSanitizer keeps 256 MB of freed memory out of reuse by default, so
// until that fills every allocation of every input takes fresh pages, and a
// page fault costs more than a whole run of most targets: ASan and the
// kernel took about half of each target's time.  An input frees a few tens
// of kilobytes, so 32 MB still keeps the frees of the last thousand or so
// inputs poisoned, which is what finds a use after free within one input or
// between neighbours.  ASAN_OPTIONS, when set, still has the last word.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
