#include "daemon/core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/common/paths.h"

namespace orvodtv {

#define LOG_UNIT "misc"

namespace {

void LocalTimeText(char* buf, size_t size) {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  if (strftime(buf, size, "%x %X", &tm) == 0) buf[0] = '\0';
}

// Messages carry text from outside (a broadcaster's titles and names, a
// client's words): a line break in them would forge a line of our own, an
// escape sequence would drive the terminal of whoever reads the log.  Each
// control character (C0, DEL, and C1 as UTF-8) is written as \xNN instead.
std::string Printable(const std::string& msg) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(msg[i]);
    unsigned char next = i + 1 < msg.size() ? static_cast<unsigned char>(msg[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      c = next;
      ++i;
    } else if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// One line, one write(2) on an O_APPEND descriptor.
void AppendLine(const std::string& line) {
  int fd = open(paths::LogFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

// The trimmed copy that replaces the log by rename: it takes the log's own
// permission bits (0644 when they cannot be read), so a trim never widens
// who may write the log, whatever the daemon's umask.
FILE* log_OpenTrimCopy(const std::string& tmp, int log_fd) {
  mode_t mode = 0644;
  struct stat st;
  if (log_fd >= 0 && fstat(log_fd, &st) == 0) mode = st.st_mode & 0777;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* out = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
  if (!out) {
    close(fd);
    unlink(tmp.c_str());
  }
  return out;
}

}  // namespace

void LogLine(const char* unit, int line, const char* format, ...) {
  char when[64];
  LocalTimeText(when, sizeof when);
  char head[256];
  snprintf(head, sizeof head, "%s [%s:%d]: ", when, unit, line);

  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  char small[1024];
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  std::string text(head);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text += Printable(small);
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, ap2);
    big.resize(static_cast<size_t>(n));
    text += Printable(big);
  }
  va_end(ap2);
  text += '\n';
  AppendLine(text);
}

void LogError(const char* message, int enabled) {
  if (!enabled) return;
  char when[64];
  LocalTimeText(when, sizeof when);
  char buf[128];
  snprintf(buf, sizeof buf, "%s [%d] ", when, static_cast<int>(getpid()));
  std::string text = buf + Printable((message ? std::string(message) : std::string()).substr(0, 1000));
  AppendLine(text + '\n');
}

// Lines are read in pieces of at most 511 characters, as the log's readers
// have always counted them: a longer line counts as several, which only
// makes the cut happen a little earlier.
int TrimLog(const std::string& path, int limit) {
  int result = -1;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) flock(fd, LOCK_EX);

  FILE* in = fopen(path.c_str(), "r");
  if (in) {
    char line[512];
    int count = 0;
    for (;;) {
      ++count;
      if (!fgets(line, sizeof line, in)) break;
    }
    if (count >= limit) {
      rewind(in);
      int skip = count - limit / 2;
      int i = skip;
      bool ok = true;
      while (i > 0) {
        if (!fgets(line, sizeof line, in)) {
          LOG("Not good (i=%d)", i);
          ok = false;
          break;
        }
        --i;
      }
      if (ok) {
        std::string tmp = path + ".tmp";
        FILE* out = log_OpenTrimCopy(tmp, fd);
        if (out) {
          // The last skipped line is written again: with the count made one
          // past the end, it is the oldest of the lines that stay.  Pieces
          // of an over-long line are copied as they are, so nothing is split.
          bool write_ok = true;
          char last = '\n';
          auto put = [&](const char* l) {
            size_t len = strlen(l);
            if (len == 0) return;
            if (fwrite(l, 1, len, out) != len) write_ok = false;
            last = l[len - 1];
          };
          if (skip > 0) put(line);
          while (fgets(line, sizeof line, in)) put(line);
          if (last != '\n' && fputc('\n', out) == EOF) write_ok = false;
          if (fclose(out) != 0) write_ok = false;
          if (!write_ok) {
            unlink(tmp.c_str());
          } else if (rename(tmp.c_str(), path.c_str()) != 0) {
            LOG("rename failed(%d)", errno);
          } else {
            result = 0;
          }
        }
      }
    }
    fclose(in);
  }
  if (fd >= 0) {
    flock(fd, LOCK_UN);
    close(fd);
  }
  return result;
}

int ProbeDongle(int adapter, int frontend) {
  std::string dev = paths::DvbFrontend(adapter, frontend);
  int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return DONGLE_READY;
  }
  int err = errno;
  if (err == EBUSY) return DONGLE_BUSY;
  // A missing node (ENOENT) means no tuner is plugged in, just like ENODEV.
  if (err == ENODEV || err == ENXIO || err == ENOENT) {
    LOG("failed opening '%s'(device not found)", dev.c_str());
    return DONGLE_NOT_FOUND;
  }
  LOG("failed opening '%s'(%d)", dev.c_str(), err);
  return err;
}

}  // namespace orvodtv
