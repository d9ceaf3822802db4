// record: scheduled recordings.  See record.h.
//
// StartRecording walks the checks in a fixed order (event, channel, tuner,
// clock, folder, share, user, quota) so that each refusal maps onto one
// event status (RecordStartStatus); FinishRecording settles the file when
// the player ends.  The daemon itself never changes its user or group ids:
// what must be done with a user's rights runs in a short-lived child that
// switches its own ids (record_AsUser).
#include "daemon/tuner/record.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "daemon/core/files.h"
#include "daemon/core/log.h"
#include "daemon/core/process.h"
#include "daemon/core/quota.h"
#include "daemon/core/settings.h"
#include "daemon/core/shares.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "daemon/schedule/schedule_lock.h"
#include "daemon/tuner/children.h"
#include "platform/common/vocabulary.h"
#include "daemon/tuner/tuner_lock.h"
#include "platform/account/orvoaccount.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/name_text.h"
#include "platform/common/paths.h"
#include "platform/common/spawn.h"
#include "platform/index/orvoindex.h"
#include "platform/media/folderconf.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

#define LOG_UNIT "daemon"

namespace {

constexpr size_t kPathSize = 4096;  // the recording code's path buffers
const char kMetadataName[] = "ORVOVIDEO:TV_RECORD";

// Characters the file-sharing clients cannot carry in a name, replaced one
// after the other in this order.
const char* const kReplaced[] = {"\"", "[", "]",  ";",   ":", "<", ">", "*",
                                 "+",  "=", "\\", "\\/", "|", "?", ","};

void record_CleanPath(std::string& path) {
  for (const char* c : kReplaced) ReplaceAll(path, kPathSize, c, "_");
}

// A name is at most 255 bytes on every file system a share lives on.  The
// base is cut so that any counter "(<int>)" and ".ts" still fit: a second
// recording of the same title must not fail where the first one worked.
constexpr size_t kNameMax = 255;
constexpr size_t kSuffixRoom = sizeof("(2147483647).ts") - 1;

// Cuts the base name to the room a name has, never inside a UTF-8
// sequence (a half character is an invalid name for the indexer and the
// page).  The later replacements only ever shorten the name.
void record_CutName(std::string& name) {
  const size_t room = kNameMax - kSuffixRoom;
  if (name.size() <= room) return;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
}

// Runs `fn` in a child process that has switched to `uid`, `gid` and the
// user's supplementary groups; the child's result is fn's return value
// (0..255).  The group list is looked up before the fork.  -1 when no child
// could be created, 128 + the signal when one killed it.
int record_AsUser(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  std::vector<gid_t> groups{gid};
  ORVOUser* user = nullptr;
  if (ORVOUserGetByUID(uid, &user) == 0 && user) {
    int n = 64;
    groups.assign(static_cast<size_t>(n), 0);
    if (getgrouplist(user->name.c_str(), gid, groups.data(), &n) < 0 && n > 0) {
      groups.assign(static_cast<size_t>(n), 0);
      if (getgrouplist(user->name.c_str(), gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (groups.empty()) groups.push_back(gid);
    ORVOUserFree(user);
  }

  spawn::Identity as;
  as.uid = uid;
  as.gid = gid;
  as.groups = groups;
  spawn::Options opt;
  opt.in = opt.out = opt.err = spawn::kKeep;
  opt.close_others = false;
  opt.as = &as;
  opt.fail_status = EPERM;
  pid_t pid = spawn::Fork(opt);
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn() & 0xff);
  return WaitChild(pid);
}

// Creates the recording file with the user's own rights.  0, or the errno
// of the failed open.
int record_CreateFileAs(int uid, gid_t gid, const std::string& path) {
  return record_AsUser(static_cast<uid_t>(uid), gid, [&path]() {
    // Readable by the media indexer, writable by its owner only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno ? errno : 255;
    close(fd);
    return 0;
  });
}

// Folder settings: the first "tv_record" section.  The web server's user
// may rewrite folder.conf, and the file is created below the subpath with
// root's hand, so a subpath that is absolute or climbs out of its share
// ("..") counts as no folder at all rather than a path anywhere on the disk.
bool record_TargetFolder(std::string& share, Json::Value& subpath) {
  ORVOVideoOjson folders;
  folders.loadSettings(paths::FolderConfFile());
  for (Json::ArrayIndex i = 0; i < jsonx::Size(folders); ++i) {
    const Json::Value& e = jsonx::At(folders, i);
    const Json::Value& section = jsonx::Get(e, "section");
    if (section.isString() && section.asString() == "tv_record") {
      share = jsonx::StrAt(e, "share");
      subpath = jsonx::Get(e, "subpath");
      if (subpath.isString() && !ORVOVidara::ORVOVideoFolderSubpathSafe(subpath.asString())) {
        LOG("Record folder subpath refused:%s", subpath.asCString());
        return false;
      }
      return true;
    }
  }
  return false;
}

// Sets the schedule event's status from a record descriptor, as one
// load-change-save unit.  Nothing is saved when the list did not load or the
// event is gone (a save would only risk the file).
void record_SetStatusFrom(const Json::Value& descriptor, int status) {
  ScheduleLock lock;
  ScheduleFiles files;
  if (!files.loadSchedule(paths::ScheduleFile())) return;
  if (files.setEventStatusFrom(descriptor, status)) files.saveSchedule();
}

// Writes the metadata file beside the recording: the metadata directory
// with its parents, then the descriptor.  0, 1 (directory failed) or 2
// (file failed).
int record_WriteMetadata(const Json::Value& descriptor, const std::string& dir,
                         const std::string& file) {
  if (MakeDirs(dir, 0755) != 0) return 1;
  ORVOVideoOjson doc;
  static_cast<Json::Value&>(doc) = descriptor;
  return doc.saveas(file) ? 0 : 2;
}

}  // namespace

void ReplaceAll(std::string& text, size_t size, const std::string& find, const std::string& repl) {
  if (find.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(find, pos)) != std::string::npos) {
    text.replace(pos, find.size(), repl);
    pos += repl.size();
  }
  if (size > 0 && text.size() > size - 1) text.resize(size - 1);
}

bool MetadataDirFor(const std::string& path, std::string& out) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  out = path.substr(0, slash) + "/@metadir/" + path.substr(slash + 1);
  if (out.size() > kPathSize - 1) out.resize(kPathSize - 1);
  return true;
}

std::string RecordFilePath(const std::string& dir, int64_t start, const std::string& channel,
                           const std::string& title) {
  char when[64];
  time_t t = static_cast<time_t>(start);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(when, sizeof when, "%Y-%m-%d_%H%M", &tm);
  std::string name = std::string(when) + "_" + channel + "_" + title;
  if (name.size() > kPathSize - 1) name.resize(kPathSize - 1);
  nametext::CleanTitle(name);
  record_CutName(name);
  SanitizeFileName(name);
  // A recording's base name never names a folder: SanitizeFileName leaves
  // the second of two slashes in a row, which would point into a
  // sub-folder that does not exist.
  for (char& c : name)
    if (c == '/') c = '_';

  std::string path = dir + "/" + name + ".ts";
  if (path.size() > kPathSize - 1) path.resize(kPathSize - 1);
  record_CleanPath(path);
  for (int n = 1; FileExists(path); ++n) {
    path = dir + "/" + name + "(" + std::to_string(n) + ").ts";
    if (path.size() > kPathSize - 1) path.resize(kPathSize - 1);
    record_CleanPath(path);
  }
  return path;
}

int RecordStartStatus(int result) {
  switch (result) {
    case reply::kOk:
      return event_status::kRecording;
    case reply::kFileFailed:
      return event_status::kFileFailed;
    case reply::kTunerBusy:
    case reply::kTunerUnconfirmed:
      return event_status::kTunerRefused;
    case reply::kNoUser:
      return event_status::kUserFailed;
    case SHARE_NOT_FOUND:
    case SHARE_DISABLED:
    case SHARE_NOT_WRITABLE:
      return event_status::kShareFailed;
    case reply::kNoQuota:
      return event_status::kNoQuota;
    case reply::kNoRecordFolder:
      return event_status::kNoFolder;
    case reply::kTooEarly:
      return -1;
    default:
      return event_status::kFailed;
  }
}

int RecordExitStatus(int exit_status) {
  switch (exit_status) {
    case 0:
      return event_status::kDone;
    case 1:
      return event_status::kTunerRefused;
    case 2:
      return event_status::kPlayerExit2;
    case 3:
      return event_status::kPlayerExit3;
    case 4:
      return event_status::kPlayerExit4;
    case 255:
      return event_status::kPlayerExit255;
    default:
      return event_status::kFailed;
  }
}

int StartRecording(DtvData& data, int64_t* out_start, int* out_sid, int* out_freq) {
  DaemonState& st = State();
  *out_start = 0;
  *out_sid = 0;
  *out_freq = 0;
  int result = reply::kOk;
  Json::Value event, channel;
  std::string path;
  int64_t start = 0, duration = 0;
  int sid = 0, freq = 0, pid = 0;
  RecordSettings rs;
  bool force = false;
  // The steps after the tuner's: their outcome, whether the file was made,
  // and the player they started (-1: none).
  int ready = reply::kOk;
  bool file_made = false;
  pid_t early = -1;
  bool prepared = false;

  RefreshScheduleReadiness(data);
  data.loadRecordIndex(paths::RecordIndexFile());

  if (!data.nextEvent(event)) {
    result = reply::kNoEvent;
    goto done;
  }
  start = jsonx::Int64At(event, "start_time");
  sid = jsonx::IntAt(event, "service_id");
  freq = jsonx::IntAt(event, "frequency", 0);
  duration = jsonx::Int64At(event, "duration");
  *out_start = start;
  *out_sid = sid;
  *out_freq = freq;

  RefreshChannelReadiness(data);
  if (!st.record_ready || data.findChannel(sid, freq, channel) != 0) {
    result = reply::kRecordNotReady;
    goto done;
  }

  rs = LoadRecordSettings();
  force = (st.state & STATE_STREAMING) && rs.close_streaming;
  {
    // Clock, folder, share, user, quota and the file, then the player.  A
    // tuner started for this recording takes a while to tune: these steps
    // and the player's own start-up are done meanwhile (the player waits for
    // the tuner's socket itself), so the file grows as soon as the tuner
    // serves.  The tuner's outcome still comes first: when it fails, what
    // was done here is undone and its status is the recording's.
    auto prepare = [&](bool while_tuning) {
      if (prepared) return;
      prepared = true;
      // Times come from a file anyone with the web page can fill: every sum
      // saturates instead of wrapping.
      const int64_t remain = ClockSum(ClockSum(start, duration), rs.post_recording - ClockNow());
      if (remain > ClockSum(int64_t{rs.post_recording} + 10 + rs.pre_recording, duration)) {
        ready = reply::kTooEarly;
        return;
      }
      if (remain <= 9) {
        ready = reply::kTooLate;
        return;
      }
      std::string share, share_path;
      Json::Value subpath;
      if (!record_TargetFolder(share, subpath)) {
        ready = reply::kNoRecordFolder;
        return;
      }
      const int uid = jsonx::IntAt(event, "uid", 0);
      ready = CheckShareWritable(uid, share, share_path);
      if (ready != reply::kOk) return;

      std::string dir = share_path;
      if (subpath.isString() && !subpath.asString().empty()) dir += "/" + subpath.asString();
      path = RecordFilePath(dir, start, jsonx::StrAt(event, "channel"),
                            jsonx::StrAt(event, "event_name"));

      const gid_t gid = GetUserGid(uid);
      if (gid == 0) {
        LOG("Get guid error while record %s", path.c_str());
        ready = reply::kNoUser;
        return;
      }
      if (CheckUserQuota(uid, path.c_str(), remain * RECORD_BYTES_PER_SECOND) == -1) {
        LOG("User(%d) has no quota to record", uid);
        ready = reply::kNoQuota;
        return;
      }
      const int err = record_CreateFileAs(uid, gid, path);
      if (err != 0) {
        LOG("Create record file %s failed, errno=%d", path.c_str(), err);
        ready = reply::kFileFailed;
        return;
      }
      file_made = true;

      std::string chain = "#std{access=file,mux=ts,dst=\"" + path + "\"}";
      if (chain.size() > kPathSize - 1) chain.resize(kPathSize - 1);
      const std::string remain_text = std::to_string(remain);
      LOG("Recording... %s (remain second:%s)", path.c_str(), remain_text.c_str());
      const std::string cvlc = paths::CvlcProgram();
      // The player writes as the recording's user, named here: never as
      // whoever happens to own the path the chain names.
      early = SpawnProgram(cvlc,
                           {cvlc, std::to_string(sid), "-v", chain, "-t", remain_text, "-u",
                            std::to_string(uid) + ":" + std::to_string(gid)},
                           -1, while_tuning ? std::vector<std::string>{TunerWaitEnv()}
                                            : std::vector<std::string>{});
    };
    struct timespec tuned;
    result = LockTuner(data, sid, freq, force, [&] { prepare(true); });
    clock_gettime(CLOCK_MONOTONIC, &tuned);
    if (result == reply::kFailed) result = reply::kTunerUnconfirmed;
    if (result == reply::kOk) {
      prepare(false);  // a tuner that already served the channel
      result = ready;
    }
    if (result == reply::kOk) {
      // The grace second counts from the moment there is a stream to write.
      pid = early > 0 ? AwaitProgram(early, nullptr, tuned) : -1;
      early = -1;
      if (pid < 1) {
        LOG("Start record failed");
        result = reply::kRecorderFailed;
      }
    }
  }
  if (result != reply::kOk) {
    if (early > 0) EndSpawned(early);
    // The file made for a recording whose tuner then failed goes: there was
    // never a stream to put in it, and a failed tuner never left a file.
    if (file_made && result != reply::kRecorderFailed) unlink(path.c_str());
    if (file_made && result == reply::kRecorderFailed) OLIBOrvoFileIndexAdd(path.c_str(), 0, 1);
    goto done;
  }
  OLIBOrvoFileIndexAdd(path.c_str(), 0, 1);

  {
    Json::Value& idx = data.recordIndex;
    jsonx::Member(idx, "filepath") = path;
    jsonx::Member(idx, "duration") = static_cast<Json::Int64>(duration);
    jsonx::Member(idx, "start") = static_cast<Json::Int64>(start);
    jsonx::Member(idx, "title") = jsonx::StrAt(event, "event_name");
    jsonx::Member(idx, "channel") = jsonx::StrAt(event, "channel");
    jsonx::Member(idx, "channel_id") = sid;
    if (jsonx::IsInt(jsonx::Get(event, "frequency"))) jsonx::Member(idx, "frequency") = freq;
    jsonx::Member(idx, "description") = jsonx::StrAt(event, "text_name");
    data.saveRecordIndex();
  }

  st.state = st.state == STATE_IDLE ? static_cast<uint32_t>(STATE_RECORDING)
                                    : (st.state | STATE_RECORDING);
  st.process_table[SLOT_RECORD] = pid;
  NoteTunerUser(SLOT_RECORD, sid);
  LOG("--Start record--> ok");
  result = reply::kOk;

done:
  // After the recorder's start (its file should grow at once; the probe
  // can wait), before a tuner nobody uses is let go.
  StartTunerProbe();
  if (st.state == STATE_IDLE)
    ReleaseTuner();
  else
    DropUnusedServices();  // a channel served for a recording that did not start
  return result;
}

void ReportRecordStart(DtvData& data, int64_t start, int service_id, int frequency, int result) {
  if (start <= 0) return;
  int status = RecordStartStatus(result);
  if (status < 0) return;
  SetRecordStatus(data, start, service_id, frequency, status,
                  result == reply::kOk ? jsonx::StrAt(data.recordIndex, "filepath") : std::string());
}

void SetRecordStatus(DtvData& data, int64_t start, int service_id, int frequency, int status,
                     const std::string& filepath) {
  int pre = LoadRecordSettings().pre_recording;
  if (start == 0) {
    if (status != event_status::kNoDongle) return;
    Json::Value event;
    if (!data.nextEvent(event)) return;
    start = jsonx::Int64At(event, "start_time");
    service_id = jsonx::IntAt(event, "service_id");
    frequency = jsonx::IntAt(event, "frequency", 0);
    if (static_cast<int64_t>(ClockNow()) < ClockSum(start, -pre)) return;
  }
  ScheduleLock lock;
  ScheduleFiles files;
  if (!files.loadSchedule(paths::ScheduleFile())) return;
  if (!files.setEventStatus(start, service_id, frequency, status)) return;
  if (!filepath.empty()) files.setEventFile(start, service_id, frequency, filepath);
  files.saveSchedule();
}

void FinishRecording(int exit_status) {
  DaemonState& st = State();
  ORVOVideoOjson record;
  record.load(paths::RecordIndexFile());
  record_SetStatusFrom(record, RecordExitStatus(exit_status));

  st.state = (st.state & STATE_STREAMING) ? STATE_STREAMING : STATE_IDLE;
  st.process_table[SLOT_RECORD] = 0;

  std::string path = jsonx::StrAt(record, "filepath");
  if (exit_status > 0)
    LOG("Record channel %s program %s interrupted.", jsonx::StrAt(record, "channel").c_str(),
        jsonx::StrAt(record, "title").c_str());

  // A player stopped with status 2 keeps its file, empty or not.
  if (exit_status != 2) {
    uint64_t size = 0;
    if (FileSize(path, &size) == 0 && size == 0) {
      if (exit_status == 0) record_SetStatusFrom(record, event_status::kFailed);
      LOG("unlink file:%s", path.c_str());
      if (unlink(path.c_str()) == 0) {
        ORVOEARemove(path.c_str(), -1, 0);
        OLIBOrvoIndexAdd(path.c_str(), 2);
        OLIBOrvoFileIndexAdd(path.c_str(), 0, 6);
      }
      return;
    }
  }

  std::string metadir;
  if (!MetadataDirFor(path, metadir)) {
    LOG("Index file format error in %s.", paths::RecordIndexFile().c_str());
    return;
  }
  std::string metafile = metadir + "/" + kMetadataName;

  // A recording whose file is gone (its disk went away, or it was deleted)
  // gets no metadata: creating its folders would rebuild a missing volume's
  // tree on the system disk.
  struct stat fst;
  if (stat(path.c_str(), &fst) != 0) {
    LOG("Record file %s is missing, no metadata written.", path.c_str());
    return;
  }

  // The metadata directory lies inside the user's folder, which the user
  // controls; it is written with the rights of the recording's owner, so a
  // link planted there cannot make the daemon write elsewhere.
  int r;
  const Json::Value& descriptor = record;
  if (fst.st_uid != 0) {
    r = record_AsUser(fst.st_uid, fst.st_gid,
                      [&]() { return record_WriteMetadata(descriptor, metadir, metafile); });
  } else {
    r = record_WriteMetadata(descriptor, metadir, metafile);
  }
  if (r == 0) {
    IndexAddFile(path);
    OLIBOrvoFileIndexAdd(path.c_str(), 0, 1);
  } else if (r == 2) {
    LOG("Coundn't save index data to file:%s", metafile.c_str());
  } else {
    LOG("Coundn't creat @metadir path:%s", metadir.c_str());
    st.record_ready = false;
  }
}

}  // namespace orvodtv
