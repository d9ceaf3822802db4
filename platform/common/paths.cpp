/*
 * Builds every path of the system as a string, each absolute place put under the prefix that
 * Root() reads from ORVODTV_ROOT at every call. The helpers Etc and Bin prefix a package path.
 * Setting joins a name to SettingsDir(), which checks the disk at every call, so the settings
 * files move with it. HttpPort reads its own variable and otherwise gives the fixed port.
 */
#include "platform/common/paths.h"

#include <sys/stat.h>

#include <cstdlib>

namespace paths {

namespace {
const char kEtc[] = "/var/packages/Vidara/etc";
const char kTargetBin[] = "/var/packages/Vidara/target/bin";

std::string Etc(const char* name) { return Under(std::string(kEtc) + "/" + name); }
// No Under here: SettingsDir() already returns a prefixed path, and prefixing it again would
// repeat the root.
std::string Setting(const char* name) { return SettingsDir() + "/" + name; }
std::string Bin(const char* name) { return Under(std::string(kTargetBin) + "/" + name); }
}  // namespace

// Trailing slashes are trimmed so that Under joins without a double slash: "/tmp/t//" gives
// "/tmp/t", and Under("/var/run") is then "/tmp/t/var/run". "/" or "///" trims to "/" and counts
// as the real root, "".
std::string Root() {
  const char* r = std::getenv("ORVODTV_ROOT");
  if (!r || !*r) return "";
  std::string root(r);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return "";
  return root;
}

std::string Under(const std::string& absolute) { return Root() + absolute; }

// Only a whole decimal number from 1 to 65535 counts: "8080" gives 8080, while "80x" (strtol stops
// before the end), "0" or "70000" fall back to 9005.
int HttpPort() {
  const char* p = std::getenv("ORVODTV_HTTP_PORT");
  if (p && *p) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end && *end == '\0' && v > 0 && v < 65536) return static_cast<int>(v);
  }
  return 9005;
}

std::string EtcDir() { return Under(kEtc); }
// Decided on each call, so each settings file path costs one lstat. When etc/settings is missing
// or is not a directory, every settings file lands in etc itself.
std::string SettingsDir() {
  const std::string dir = Etc("settings");
  struct stat st;
  // lstat: a link under that name is no settings directory.
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return EtcDir();
}
std::string TargetBinDir() { return Under(kTargetBin); }
std::string TuningDataDir() { return Under("/var/packages/Vidara/target/etc/orvodvb_t"); }
std::string LiveSegmentDir() { return Under("/var/packages/Vidara/tmp/livestream"); }

std::string ScanProgram() { return Bin("scan"); }
std::string TuneProgram() { return Bin("tune"); }
std::string CvlcProgram() { return Bin("cvlc"); }
std::string GuideProgram() { return Bin("orvodvbepg"); }
std::string VideoIndexProgram() { return Bin("orvovideoindex"); }
std::string OrvoIndexProgram() { return Under("/usr/orvo/bin/orvoindex"); }

std::string SocketFile() { return Etc("dtv_socket_daemon"); }
std::string ScheduleFile() { return Etc("dtv_schedule.json"); }
std::string RepeatScheduleFile() { return Etc("dtv_repeat_schedule.json"); }
std::string ChannelsFile() { return Etc("channels.conf"); }
std::string GuideDir() { return Etc("EPG"); }
std::string RecordIndexFile() { return Etc("dtvrecord.idx"); }
std::string VideoInfoFile() { return Etc("dtv_videoinfo.json"); }
std::string ScanConfFile() { return Setting("scan.conf"); }
std::string RecordConfFile() { return Setting("record.conf"); }
std::string StreamConfFile() { return Setting("stream.conf"); }
std::string LineupConfFile() { return Setting("lineup.conf"); }
std::string MachineIdFile() { return Under("/etc/machine-id"); }
std::string FolderConfFile() { return Setting("folder.conf"); }
std::string GuideConfFile() { return Setting("guide.conf"); }

std::string LogFile() { return Under("/var/log/orvodtv.log"); }
std::string ScanLogFile() { return Under("/var/log/orvodtvscan.log"); }
std::string GuideLogFile() { return Under("/var/log/orvodvbepg.log"); }
std::string RunDir() { return Under("/var/run"); }
std::string PidFile(const std::string& name) { return RunDir() + "/" + name + ".pid"; }
std::string StreamSecretFile() { return RunDir() + "/orvodtv_stream.secret"; }
std::string SignalStatusFile() { return RunDir() + "/orvodtv_signal.json"; }

std::string ScanProgressFile() { return Under("/tmp/orvodtvscan.progress"); }
std::string AppleLiveStreamFile() { return Under("/tmp/applelivestream"); }

// Numbers are joined as decimal: (0, 1) gives the prefix followed by
// "/dev/dvb/adapter0/frontend1".
std::string DvbFrontend(int adapter, int frontend) {
  return Under("/dev/dvb/adapter" + std::to_string(adapter) + "/frontend" +
               std::to_string(frontend));
}

std::string SpoolDir() { return Under("/var/spool"); }
std::string IndexingQueue() { return SpoolDir() + "/orvo_indexing_queue"; }
std::string IndexingQueueTmp() { return SpoolDir() + "/orvo_indexing_queue.tmp"; }
std::string VideoMetadataQueue() { return SpoolDir() + "/orvo_video_metadata.queue"; }
std::string VideoMetadataQueueTmp() { return SpoolDir() + "/orvo_video_metadata.queue.tmp"; }

std::string PlatformEtcDir() { return Under("/etc/orvo"); }
std::string SharesFile() { return PlatformEtcDir() + "/shares.json"; }
std::string PrivilegesFile() { return PlatformEtcDir() + "/privileges.json"; }

std::string VirtualAdapterFile() { return PlatformEtcDir() + "/virtual_dvb_t.json"; }
std::string VirtualStreamCacheDir() { return Under("/var/cache/orvo/virtual_dvb_t"); }
std::string PlayerConfFile() { return PlatformEtcDir() + "/player.json"; }
std::string DvbReceiverFile() { return PlatformEtcDir() + "/dvb_receiver.json"; }

}  // namespace paths
