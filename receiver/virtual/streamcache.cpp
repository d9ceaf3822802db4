// streamcache: generating and caching the virtual services' streams.
#include "receiver/virtual/streamcache.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/common/fileio.h"
#include "receiver/virtual/proc.h"

namespace vdvb {

namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";
const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Bump when the generator's arguments change, so old cache files are not reused.
const char kGeneratorVersion[] = "g3";

// Hashes the bytes one at a time, xor then multiply, in 64-bit arithmetic that wraps on overflow.
// The result only has to change when the shape string changes, because it is used to name the
// cache file.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Joins every input that changes the generated file into one string. The video PID is part of it
// because PidsOf derives it from the service's position, so reordering a multiplex's services also
// gives new files.
std::string Shape(const Adapter& a, const Multiplex& m, const Service& s) {
  const StreamFormat& f = a.stream;
  return std::string(kGeneratorVersion) + "|" + std::to_string(f.width) + "x" +
         std::to_string(f.height) + "@" + std::to_string(f.fps) + "/" + std::to_string(f.seconds) +
         "|" + std::to_string(m.frequency) + "|" + std::to_string(s.service_id) + "|" +
         std::to_string(PidsOf(m, s).video) + "|" + s.title +
         "|" + s.provider + "|" + s.video + "|" + s.audio;
}

// Creates each prefix of `dir` that ends before a '/', then `dir` itself: "/a/b" makes "/a" and
// then "/a/b". The search starts at pos + 1, so a leading '/' never yields an empty prefix. mkdir
// failures, including directories that already exist, are ignored, and a real failure surfaces at
// mkdtemp.
void MakeDirs(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), 0755);
  }
}

// This is the nftw callback. It deletes whatever entry it is given and returns 0 so the walk goes
// on. With FTW_DEPTH a directory is visited after its contents, so remove() finds it empty.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

std::vector<std::string> GeneratorArgs(const Adapter& a, const Multiplex& m, const Service& s,
                                       const std::string& title_file, const std::string& out_path) {
  const StreamFormat& f = a.stream;
  std::string font;
  // Without a readable font file, the drawtext filters get no fontfile option and fall back to
  // ffmpeg's own default.
  if (access(kFont, R_OK) == 0) font = std::string("fontfile=") + kFont + ":";
  // Title and clock sizes follow the picture height: 576 lines give 64 and 41.
  int big = f.height / 9, small = f.height / 14;
  std::string video = "testsrc2=size=" + std::to_string(f.width) + "x" + std::to_string(f.height) +
                      ":rate=" + std::to_string(f.fps) + ",drawtext=" + font + "textfile=" +
                      title_file + ":fontsize=" + std::to_string(big) +
                      ":fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=8:x=(w-tw)/2:y=h/8"
                      ",drawtext=" + font + "text='%{pts\\:hms}':fontsize=" + std::to_string(small) +
                      ":fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=6:x=(w-tw)/2:y=h-h/5";
  // A different tone per channel tells them apart by ear.
  std::string audio = "sine=frequency=" + std::to_string(440 + (s.service_id % 8) * 110) +
                      ":sample_rate=48000";
  // Input 0 is the pattern and input 1 the tone; service 3 gets 440 + 3 * 110 = 770 Hz, and tones
  // repeat every 8 ids. -t cuts both inputs to the loop length, and the maps take video from the
  // first and audio from the second.
  std::vector<std::string> v = {kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio,
                                "-t", std::to_string(f.seconds), "-map", "0:v", "-map", "1:a"};
  // A viewer's first picture waits for a key frame twice (at the tuner's
  // output and at the player's): two key frames a second keep that short.
  std::string gop = std::to_string(f.fps > 1 ? f.fps / 2 : 1);
  // Any video value other than "mpeg2" gets H.264. gop is fps / 2, so 25 fps gives a key frame
  // every 12 frames. For x264, -keyint_min and -sc_threshold 0 keep key frames from being added or
  // moved at scene cuts.
  if (s.video == "mpeg2") {
    v.insert(v.end(), {"-c:v", "mpeg2video", "-b:v", "2500k", "-maxrate", "3000k", "-bufsize",
                       "2000k", "-g", gop, "-pix_fmt", "yuv420p"});
  } else {
    v.insert(v.end(), {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-b:v",
                       "1200k", "-maxrate", "1500k", "-bufsize", "1500k", "-g", gop, "-keyint_min",
                       gop, "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
  }
  // Likewise, any audio value other than "aac" gets MPEG-1 layer II.
  if (s.audio == "aac")
    v.insert(v.end(), {"-c:a", "aac", "-b:a", "96k", "-ac", "2"});
  else
    v.insert(v.end(), {"-c:a", "mp2", "-b:a", "128k", "-ac", "2"});
  // Transport stream id: the UHF channel number of the multiplex, like many
  // broadcasters do; the service's own id and name go into PAT, PMT and SDT.
  int tsid = m.frequency / 1000000;
  // The muxer's first elementary PID is the video PID from PidsOf, which puts audio on the PID
  // after it. tsid is whole megahertz, so 506000000 Hz gives 506. An empty provider falls back to
  // the adapter's name.
  v.insert(v.end(), {"-f", "mpegts", "-mpegts_service_id", std::to_string(s.service_id),
                     "-mpegts_transport_stream_id", std::to_string(tsid),
                     "-mpegts_original_network_id", "8916", "-mpegts_pmt_start_pid", "4096",
                     "-mpegts_start_pid", std::to_string(PidsOf(m, s).video), "-metadata",
                     "service_name=" + s.title, "-metadata",
                     "service_provider=" + (s.provider.empty() ? a.name : s.provider), out_path});
  return v;
}

// n is the service's index, found by service_id. For example, the third service (n = 2) gets PMT
// 0x1002, video 0x120 and audio 0x121. A service absent from m.services gets n = services.size().
ServicePids PidsOf(const Multiplex& m, const Service& s) {
  size_t n = 0;
  while (n < m.services.size() && m.services[n].service_id != s.service_id) ++n;
  ServicePids p;
  p.pmt = static_cast<uint16_t>(0x1000 + n);
  p.video = static_cast<uint16_t>(0x100 + 16 * n);
  p.audio = static_cast<uint16_t>(p.video + 1);
  return p;
}

std::string CachedStreamPath(const Adapter& a, const Multiplex& m, const Service& s) {
  // Holds 16 hex digits plus the terminating NUL that snprintf writes.
  char key[17];
  snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(Fnv1a(Shape(a, m, s))));
  return a.cache_dir + "/" + std::to_string(s.service_id) + "-" + key + ".ts";
}

bool EnsureStream(const Adapter& a, const Multiplex& m, const Service& s, std::string* path,
                  std::string* err) {
  *path = CachedStreamPath(a, m, s);
  struct stat st;
  // An existing non-empty regular file is taken as complete, since cache files only appear through
  // the rename below.
  if (stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;

  MakeDirs(a.cache_dir);
  // The work directory lives inside the cache directory, so the final rename stays on one
  // filesystem and puts the file in place in one step. mkdtemp needs a writable NUL-terminated
  // buffer, hence the vector.
  std::string tmpl = a.cache_dir + "/.gen-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    if (err) *err = "cannot create a directory in " + a.cache_dir + ": " + strerror(errno);
    return false;
  }
  std::string work(buf.data());
  bool ok = false;
  // The do/while(false) lets each failure break out to the single cleanup of the work directory at
  // the end.
  do {
    // ffmpeg reads the title from this file, named relative to the child's working directory set
    // below.
    if (!fileio::WriteFileAtomic(work + "/title.txt", s.title)) {
      if (err) *err = "cannot write in " + work;
      break;
    }
    int pipefd[2];
    // O_CLOEXEC keeps the pipe out of other children. The parent closes its write end right after
    // spawning, so the read end sees end-of-file once ffmpeg exits.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      if (err) *err = std::string("pipe: ") + strerror(errno);
      break;
    }
    vproc::SpawnOptions opt;
    opt.stderr_fd = pipefd[1];
    opt.env = vproc::HelperEnv(nullptr);
    opt.cwd = work;
    std::string why;
    pid_t pid = vproc::Spawn(GeneratorArgs(a, m, s, "title.txt", work + "/out.ts"), opt, &why);
    close(pipefd[1]);
    if (pid < 0) {
      close(pipefd[0]);
      if (err) *err = why;
      break;
    }
    std::string last;
    // Only the last non-empty stderr line is kept, for the error message.
    vproc::Outcome o = vproc::Supervise(pid, 120000, pipefd[0], [&](const std::string& line) {
      if (!line.empty()) last = line;
    });
    if (o.how != vproc::End::kExited || o.status != 0) {
      if (err)
        *err = o.how == vproc::End::kStopped ? "stopped while generating the stream"
                                             : "ffmpeg failed for service " +
                                                   std::to_string(s.service_id) + ": " + last;
      break;
    }
    // Makes the file readable by every user of the cache before the rename makes it visible.
    chmod((work + "/out.ts").c_str(), 0644);
    if (rename((work + "/out.ts").c_str(), path->c_str()) != 0) {
      if (err) *err = "cannot store " + *path + ": " + strerror(errno);
      break;
    }
    ok = true;
  } while (false);
  // Runs on success too; by then out.ts has been renamed away. FTW_PHYS keeps the walk from
  // following symlinks out of the work directory.
  nftw(work.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  return ok;
}

}  // namespace vdvb
