// signal_status: reading the figures and checking their writer still runs.
#include "platform/common/signal_status.h"

#include <signal.h>

#include <cerrno>
#include <string>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace signal_status {

bool Read(Json::Value* out) {
  std::string text;
  Json::Value v;
  // A holder that cannot replace the file rewrites it in place: a read
  // that met the write half done is read again.
  bool read = false;
  for (int attempt = 0; attempt < 2 && !read; ++attempt)
    read = fileio::ReadFile(paths::SignalStatusFile(), text) && jsonx::Parse(text, v) && v.isObject();
  if (!read) return false;
  int pid = jsonx::IntAt(v, "pid", -1);
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  *out = v;
  return true;
}

}  // namespace signal_status
