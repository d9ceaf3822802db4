// stream: the live streams.  See stream.h.
//
// StartStream takes the tuner (tuner_lock.cpp) and adds a player on top.
#include "daemon/tuner/stream.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/core/commands.h"
#include "daemon/core/files.h"
#include "daemon/core/log.h"
#include "daemon/core/process.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/tuner/children.h"
#include "daemon/tuner/probe.h"
#include "platform/common/vocabulary.h"
#include "daemon/tuner/sockets.h"
#include "daemon/tuner/tuner_lock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

#define LOG_UNIT "daemon"

namespace {

constexpr int kPlainStreamPort = 9006;
constexpr size_t kChainSize = 4096;  // the player's output chain buffer

// When a player counts as started: the plain stream once it listens on its
// port, the live stream once its first segment is being written (a segment
// file newer than the start).  Any other chain keeps the whole grace second.
ProgramReady stream_PlayerReady(int kind, const std::string& chain) {
  if (kind == STREAM_HTTP) {
    if (chain.find(":" + std::to_string(kPlainStreamPort) + "}") == std::string::npos)
      return nullptr;
    return [](pid_t pid) { return SockChildListening(kPlainStreamPort, pid); };
  }
  // The document outlives the member read from it.
  const Json::Value settings = LoadStreamSettings();
  std::string dir;
  if (!LiveSegmentDirOf(jsonx::StrAt(settings, "temppath"), &dir)) return nullptr;
  time_t started = time(nullptr);
  return [dir, started](pid_t) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
      size_t n = strlen(e->d_name);
      if (n < 14 || strncmp(e->d_name, "livestream-", 11) != 0 ||
          strcmp(e->d_name + n - 3, ".ts") != 0)
        continue;
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_mtime >= started) {
        found = true;
        break;
      }
    }
    closedir(d);
    return found;
  };
}

// A login name or password inside a player chain option.  Plain values go in
// as they are; any other value is quoted the way the player's chain parser
// reads quoted values ("..." with \" \' \\ escaped), so a name or password
// cannot close the option and add chain options of its own.
std::string stream_ChainValue(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@'))
      plain = false;
  }
  if (plain) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\' || c == '\'') q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

// Leaves the stream password for the player in a file only root may read
// (the player reads and removes it).  False when it cannot be written or
// does not fit on the one line the player reads.
bool stream_HandOverSecret(const std::string& password, std::string* path) {
  if (password.empty() || password.find_first_of("\r\n") != std::string::npos) {
    LOG("stream password cannot be handed to the player");
    return false;
  }
  const std::string file = paths::StreamSecretFile();
  if (!fileio::WriteFileAtomic(file, password + "\n", 0600, true)) {
    LOG("cannot write %s", file.c_str());
    return false;
  }
  *path = file;
  return true;
}

std::string stream_Cut(const std::string& s, size_t max) {
  return s.size() > max ? s.substr(0, max) : s;
}

}  // namespace

void CleanLiveSegments() {
  const Json::Value settings = LoadStreamSettings();
  const Json::Value& temp = jsonx::Get(settings, "temppath");
  std::string dir;
  if (!temp.isString() || !LiveSegmentDirOf(temp.asString(), &dir)) return;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (IsLiveStreamFile(e->d_name)) names.push_back(e->d_name);
  // unlinkat without AT_REMOVEDIR removes a link itself, never its target,
  // and leaves any directory alone.
  for (const std::string& n : names) unlinkat(dfd, n.c_str(), 0);
  closedir(d);
}

bool IsLiveStreamFile(const char* name) {
  if (!strcmp(name, "livestream.m3u8") || !strcmp(name, "livestream.m3u8.tmp")) return true;
  size_t n = strlen(name);
  if (n < 15 || strncmp(name, "livestream-", 11) != 0 || strcmp(name + n - 3, ".ts") != 0)
    return false;
  for (size_t i = 11; i < n - 3; ++i)
    if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

void TranscodeProfile(const std::string& profile, int* bitrate, std::string& size_clause) {
  const char* p = profile.c_str();
  if (!strcasecmp(p, "hd_high") || !strcasecmp(p, "sd_high")) {
    *bitrate = 1200;
    size_clause = "";
  } else if (!strcasecmp(p, "hd_medium") || !strcasecmp(p, "sd_medium")) {
    *bitrate = 720;
    size_clause = "maxwidth=600, maxheight=320,";
  } else if (!strcasecmp(p, "hd_low") || !strcasecmp(p, "sd_low")) {
    *bitrate = 320;
    size_clause = "maxwidth=400, maxheight=240,";
  } else {
    *bitrate = 320;  // unknown profile: the low rate, the source's own size
    size_clause = "";
  }
}

bool CachedIsH264(const Json::Value& cache, int service_id, int frequency) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(cache); ++i) {
    const Json::Value& e = jsonx::At(cache, i);
    const Json::Value& sid = jsonx::Get(e, "service_id");
    if (!jsonx::IsInt(sid) || jsonx::Int(sid) != service_id) continue;
    const Json::Value& f = jsonx::Get(e, "frequency");
    if (jsonx::IsInt(f) && jsonx::Int(f) != frequency) continue;
    const Json::Value& h = jsonx::Get(e, "ish264");
    if (h.isBool() && h.asBool()) return true;
  }
  return false;
}

int BuildStreamOutput(DtvData& /*data*/, int kind, int* service_id, int* frequency,
                      std::string& chain, std::string* secret_file) {
  bool root_only = false;
  Json::Value settings = LoadStreamSettings(&root_only);
  chain.clear();
  if (secret_file) secret_file->clear();
  const Json::Value& cid = jsonx::Get(settings, "channel_id");
  if (State().requested_channel_id > 0) {
    // A client that may not write the stream settings (the lineup server)
    // named the channel in its request; everything else still comes from
    // the settings, the login included.
    *service_id = State().requested_channel_id;
    *frequency = State().requested_frequency;
  } else {
    if (!jsonx::IsInt(cid) || jsonx::Int(cid) < 1) return reply::kStreamSettings;
    *service_id = jsonx::Int(cid);
    *frequency = jsonx::IntAt(settings, "frequency", 0);
  }

  char buf[kChainSize];
  if (kind == STREAM_LIVEHTTP) {
    ORVOVideoOjson cache;
    cache.load(paths::VideoInfoFile());
    bool h264 = CachedIsH264(cache, *service_id, *frequency);

    const Json::Value& url = jsonx::Get(settings, "M3U8URL");
    if (!url.isString()) return reply::kStreamSettings;
    const Json::Value& temp = jsonx::Get(settings, "temppath");
    if (!temp.isString()) return reply::kStreamSettings;
    // Both go into the chain as they are; the settings file is not only
    // root's, so a value that would steer the player elsewhere is refused.
    if (!PlaylistUrlAcceptable(url.asString())) {
      LOG("M3U8URL refused: not a plain URL");
      return reply::kStreamSettings;
    }
    std::string temp_s;
    if (!LiveSegmentDirOf(temp.asString(), &temp_s)) {
      LOG("temppath refused: not the segment directory %s", paths::LiveSegmentDir().c_str());
      return reply::kStreamSettings;
    }
    std::string url_s = stream_Cut(url.asString(), kChainSize - 1);
    temp_s = stream_Cut(temp_s, kChainSize - 1);
    // The old playlist goes; a plain file-system removal, links not followed.
    RemovePathNoFollow(temp_s + "/livestream.m3u8");

    const Json::Value& prof = jsonx::Get(settings, "profile");
    if (!prof.isString()) return reply::kStreamSettings;
    int bitrate = 320;
    std::string size_clause;
    TranscodeProfile(stream_Cut(prof.asString(), 127), &bitrate, size_clause);

    const char* audio = h264 ? " ab=56" : "acodec=mp3,ab=56";
    snprintf(buf, sizeof buf,
             "#transcode{vcodec=h264, venc=x264{profile=baseline,preset=ultrafast,"
             "tune=zerolatency, keyint=30, min-keyint=5,deblock=-1:-2, vb=%d}, %s "
             "deinterlace,fps=15,%s}:std{access=livehttp{seglen=5, ratecontrol, "
             "delsegs=true,numsegs=10,index=%s/livestream.m3u8,index-url=%s},"
             "mux=ts{use-key-frames}, dst=%s/livestream-###.ts}",
             bitrate, size_clause.c_str(), audio, temp_s.c_str(), url_s.c_str(), temp_s.c_str());
    chain = buf;
    return reply::kOk;
  }

  if (kind == STREAM_HTTP) {
    const Json::Value& account = jsonx::Get(settings, "account");
    const Json::Value& passwd = jsonx::Get(settings, "passwd");
    const Json::Value& outchain = jsonx::Get(settings, "outchain");
    if (jsonx::StrAt(settings, "enableauth") == "yes" && account.isString() && passwd.isString()) {
      snprintf(buf, sizeof buf, "#std{access=http{user=%s},mux=ts,dst=:%d}",
               stream_ChainValue(account.asString()).c_str(), kPlainStreamPort);
      chain = buf;
      if (secret_file && !stream_HandOverSecret(passwd.asString(), secret_file))
        return reply::kStreamSettings;
    } else if (outchain.isString() && root_only) {
      chain = stream_Cut(outchain.asString(), kChainSize - 1);
    } else {
      // An operator's own chain may write anywhere the player can; it is
      // taken only from a settings file that no one but root can write.
      if (outchain.isString()) LOG("outchain ignored: the stream settings are not root's alone");
      snprintf(buf, sizeof buf, "#std{access=http,mux=ts,dst=:%d}", kPlainStreamPort);
      chain = buf;
    }
    return reply::kOk;
  }
  return reply::kStreamSettings;
}

int StartStream(DtvData& data, int command) {
  DaemonState& st = State();
  int kind = command == CMD_LIVEHTTP_START ? STREAM_LIVEHTTP : STREAM_HTTP;
  int slot = kind == STREAM_LIVEHTTP ? SLOT_LIVEHTTPSTREAM : SLOT_STREAM;
  int result = reply::kOk;
  int service_id = 0, frequency = 0;
  std::string chain, secret_file;

  if (st.process_table[slot] > 0) goto done;  // that kind runs already

  result = BuildStreamOutput(data, kind, &service_id, &frequency, chain, &secret_file);
  if (result != reply::kOk) goto done;
  {
    // Both stream kinds play one channel: the other kind, running, decides.
    int other = slot == SLOT_STREAM ? SLOT_LIVEHTTPSTREAM : SLOT_STREAM;
    if (st.process_table[other] > 0 &&
        (st.streamed_channel_id != service_id ||
         (frequency != 0 && st.streamed_frequency != 0 && st.streamed_frequency != frequency))) {
      result = reply::kTunerBusy;
      goto done;
    }
  }
  {
    std::string sid = std::to_string(service_id);
    std::string cvlc = paths::CvlcProgram();
    std::vector<std::string> args = {cvlc, sid, "-v", chain};
    if (!secret_file.empty()) args.insert(args.end(), {"-a", secret_file});
    // A tuner started for this stream takes a while to tune; the player
    // starts up meanwhile and waits for the tuner's socket itself, as long
    // as the tuner is given to serve.
    pid_t early = -1;
    auto start_player = [&] {
      if (early > 0) return;
      early = SpawnProgram(cvlc, args, -1, {TunerWaitEnv()});
    };
    result = LockTuner(data, service_id, frequency, false, start_player);
    if (result == reply::kTunerBusy && st.state == STATE_IDLE) {
      // The tuner kept through a channel switch cannot serve this channel
      // (another multiplex): nothing else uses it, so it is tuned anew.
      ReleaseTuner();
      result = LockTuner(data, service_id, frequency, false, start_player);
    }
    if (result != reply::kOk) {
      if (early > 0) EndSpawned(early);
      goto done;
    }

    LOG("Streamming... %s with %s protocol", sid.c_str(),
        kind == STREAM_LIVEHTTP ? "LIVEHTTP" : "HTTP");
    int pid;
    if (early > 0) {
      // Its grace second starts now that there is a stream to play.
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      pid = AwaitProgram(early, stream_PlayerReady(kind, chain), now);
    } else {
      // The player removes the password file once read; one that failed
      // before has it overwritten by the next start.
      pid = StartProgramReady(cvlc, args, stream_PlayerReady(kind, chain));
    }
    if (pid < 1) {
      LOG("Start stream[query=%d] failed", kind);
      result = reply::kPlayerFailed;
      goto done;
    }
    st.process_table[slot] = pid;
    NoteTunerUser(slot, service_id);
    st.streamed_channel_id = service_id;
    st.streamed_frequency = frequency;
    st.state = st.state == STATE_IDLE ? static_cast<uint32_t>(STATE_STREAMING)
                                      : (st.state | STATE_STREAMING);
    LOG("--Start stream--> ok");
  }

done:
  // After the consumer's start (a viewer waits for it, not for the probe),
  // before a tuner nobody uses is let go.
  StartTunerProbe();
  if (st.state == STATE_IDLE)
    ReleaseTuner();
  else
    DropUnusedServices();  // a channel served for a player that did not start
  return result;
}

}  // namespace orvodtv
