// dtv_api: the action table, the gate and the forwarding of dtv.cgi.
#include "cgi/dtv/dtv_api.h"

#include <cctype>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi/common/cgi_origin.h"
#include "cgi/dtv/dtv_guard.h"
#include "platform/common/channel_id.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/web/dtvrpc.h"

namespace {

const char kUnit[] = "dtv_api";

enum class Who { kAnyone, kAdmin, kAdminOrRecordingOwner };

struct ActionRule {
  const char* name;
  bool changes_state;            // POST from our own origin only
  Who who;
  std::vector<const char*> params;    // passed on, in this order, when present
  std::vector<const char*> required;  // refused when missing
  bool with_uid;                 // the logged-in user's uid is added as "uid"
};

// Every action a browser may reach.  The reading actions are the only ones a
// GET or a page of another site may run: what they answer cannot be read
// across origins anyway.
const ActionRule kActions[] = {
    {"dtv_status", false, Who::kAnyone, {}, {}, false},
    {"dtv_signal", false, Who::kAnyone, {}, {}, false},
    {"dtv_channels", false, Who::kAnyone, {}, {}, false},
    {"get_guide", false, Who::kAnyone, {"service_id", "date"}, {"service_id", "date"}, false},
    {"schedule_list", false, Who::kAnyone, {}, {}, false},
    {"scan_query", false, Who::kAnyone, {}, {}, false},
    {"schedule_add", true, Who::kAnyone, {"service_id", "start_time"},
     {"service_id", "start_time"}, true},
    {"schedule_repeat_add", true, Who::kAnyone,
     {"service_id", "start_time", "isweekly", "weekdaystatus", "end_date"},
     {"service_id", "start_time", "isweekly", "weekdaystatus", "end_date"}, true},
    {"schedule_repeat_edit", true, Who::kAnyone,
     {"service_id", "start_time", "isweekly", "weekdaystatus", "end_date"},
     {"service_id", "start_time", "isweekly", "weekdaystatus", "end_date"}, true},
    {"schedule_delete", true, Who::kAnyone, {"start_time", "channel_id"},
     {"start_time", "channel_id"}, false},
    {"schedule_delete_passed", true, Who::kAnyone, {}, {}, false},
    {"scan_start", true, Who::kAdmin, {}, {}, false},
    {"scan_stop", true, Who::kAdmin, {}, {}, false},
    {"record_stop", true, Who::kAdminOrRecordingOwner, {}, {}, false},
    {"broadcast_start", true, Who::kAnyone, {"protocol"}, {"protocol"}, false},
    {"broadcast_stop", true, Who::kAnyone, {}, {}, false},
    {"broadcast_connect", true, Who::kAnyone, {"protocol"}, {"protocol"}, false},
    {"schedule_check", false, Who::kAnyone, {"date"}, {"date"}, false},
    {"guide_state", false, Who::kAnyone, {}, {}, false},
    {"guide_search", false, Who::kAnyone, {"text", "service_id", "type"}, {"text"}, false},
    // The daemon's own guide update brought forward: it ties the tuner up
    // for a while, like a scan.
    {"guide_update", true, Who::kAdmin, {}, {}, false},
};

bool api_Digits(const std::string& s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Whether a parameter's text has the form the daemon reads: the daemon reads
// loosely (leading digits), so anything else is refused here rather than
// half-read there.
bool api_ValueValid(const std::string& name, const std::string& v) {
  long long a, b;
  if (name == "service_id")
    return v.find('@') != std::string::npos && DtvSplitChannel(v, &a, &b);
  if (name == "date") return api_Digits(v, 8, 8);
  if (name == "start_time") {
    std::vector<std::string> items = DtvCommaItems(v);
    if (items.empty()) return false;
    for (const auto& i : items)
      if (!api_Digits(i, 1, 12)) return false;
    return true;
  }
  if (name == "channel_id") {
    std::vector<std::string> items = DtvCommaItems(v);
    if (items.empty()) return false;
    for (const auto& i : items)
      if (!DtvSplitChannel(i, &a, &b)) return false;
    return true;
  }
  if (name == "isweekly") return v == "true" || v == "false";
  if (name == "weekdaystatus") {
    if (v.size() != 13) return false;
    for (size_t i = 0; i < v.size(); ++i)
      if (i % 2 ? v[i] != ',' : v[i] != '0' && v[i] != '1') return false;
    return true;
  }
  if (name == "end_date") {
    if (v == "1") return true;
    size_t d1 = v.find('-'), d2 = d1 == std::string::npos ? d1 : v.find('-', d1 + 1);
    return d2 != std::string::npos && api_Digits(v.substr(0, d1), 4, 4) &&
           api_Digits(v.substr(d1 + 1, d2 - d1 - 1), 1, 2) && api_Digits(v.substr(d2 + 1), 1, 2);
  }
  if (name == "protocol") return v == "http" || v == "livehttp";
  if (name == "type") return api_Digits(v, 1, 2);
  if (name == "text") {
    for (unsigned char c : v)
      if (c < 0x20 || c == 0x7f) return false;
    return true;
  }
  return false;
}

std::string api_Encode(const std::string& v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Whether the daemon's reply text (its line feed dropped here) is one JSON
// object: it opens with a brace, closes with the matching one, and its
// strings and brackets balance.  Not a full parse: the daemon writes its
// replies with the compact writer; this catches what else might answer on
// its port, or a cut-off reply, which must not break the page's document.
static bool DtvObjectText(std::string* text) {
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' '))
    text->pop_back();
  if (text->size() < 2 || (*text)[0] != '{') return false;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      else if (static_cast<unsigned char>(c) < 0x20) return false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    if (depth == 0 && i + 1 != text->size()) return false;  // something after the object
    if (depth < 0) return false;
  }
  return depth == 0 && !quoted;
}

bool DTVAPI::Process() {
  const std::string action = web_.In("action", "");
  // Who is logged in, so that the page offers only what the user may do.
  if (action == "login_info") {
    uid_t uid = 0;
    reply_json["user"] = login_user;
    reply_json["admin"] = web_.IsAdmin();
    if (DtvUidOf(login_user, &uid)) reply_json["uid"] = static_cast<Json::UInt64>(uid);
    return true;
  }
  // Reading actions of dtv.cgi's own, built from the daemon's.
  if (action == "guide_day") {
    const std::string date = web_.In("date", "");
    if (!api_ValueValid("date", date)) {
      SetError(reply_json, "dtv", date.empty() ? "error_param_missing" : "error_param_invalid",
               date.empty() ? kLineMissing : kLineInvalid);
      reply_json["param"] = "date";
      return false;
    }
    return GuideDay(date);
  }
  if (action == "status_wait") {
    const std::string since = web_.In("since", "");
    if (!since.empty() && !api_Digits(since, 1, 20)) {
      SetError(reply_json, "dtv", "error_param_invalid", kLineInvalid);
      reply_json["param"] = "since";
      return false;
    }
    return StatusWait(since);
  }
  if (action == "repeat_list") {
    uid_t uid = 0;
    if (!DtvUidOf(login_user, &uid)) {
      SetError(reply_json, "dtv", "error_user", kLineNoUser);
      return false;
    }
    return RepeatList(static_cast<long long>(uid));
  }
  const ActionRule* rule = nullptr;
  for (const auto& r : kActions)
    if (action == r.name) rule = &r;
  if (!rule) {
    SetError(reply_json, "dtv", "error_action", kLineUnknownAction);
    return false;
  }

  if (rule->changes_state) {
    switch (CgiCheckStateChange(kUnit, rule->name)) {
      case CgiChangeVerdict::kNotPost:
        SetError(reply_json, "dtv", "error_method", kLineMethod);
        return false;
      case CgiChangeVerdict::kForeignOrigin:
        SetError(reply_json, "dtv", "error_origin", kLineOrigin);
        return false;
      case CgiChangeVerdict::kAllowed:
        break;
    }
  }

  const bool admin = web_.IsAdmin();
  if (rule->who == Who::kAdmin && !admin) {
    SetError(reply_json, "error", "error_privilege_not_enough", kLineAdminOnly);
    return false;
  }

  // Parameters: the action's own, each whole and well-formed; the rest of
  // the request is never looked at again.
  std::vector<std::pair<std::string, std::string>> pass;
  for (const char* name : rule->params) {
    std::string v = web_.In(name, "");
    if (v.empty()) continue;
    if (v.size() > kMaxValue || !api_ValueValid(name, v)) {
      SetError(reply_json, "dtv", "error_param_invalid", kLineInvalid);
      reply_json["param"] = name;
      return false;
    }
    pass.emplace_back(name, v);
  }
  for (const char* name : rule->required) {
    if (web_.In(name, "").empty()) {
      SetError(reply_json, "dtv", "error_param_missing", kLineMissing);
      reply_json["param"] = name;
      return false;
    }
  }
  auto param = [&](const char* name) -> std::string {
    for (const auto& p : pass)
      if (p.first == name) return p.second;
    return "";
  };

  uid_t uid = 0;
  if (!DtvUidOf(login_user, &uid)) {
    SetError(reply_json, "dtv", "error_user", kLineNoUser);
    return false;
  }
  const long long me = static_cast<long long>(uid);

  if (!admin && !CheckOwnership(rule->name, me, param)) return false;
  if (action == "schedule_delete_passed" && !admin) return DeleteOwnPassed(me);
  if (action == "schedule_list") return ListMarked(me);
  if ((action == "broadcast_start" || action == "broadcast_connect") &&
      !web_.In("channel", "").empty() && !SelectStreamChannel(web_.In("channel", "")))
    return false;

  std::string args = "action=" + action;
  for (const auto& p : pass) args += "&" + p.first + "=" + api_Encode(p.second);
  // A plain user's deletion is also bounded by the daemon to their own
  // entries: the check above read the list as it was, and another request
  // may change it before this one is served.
  if (rule->with_uid || (action == "schedule_delete" && !admin)) args += "&uid=" + std::to_string(me);
  bool ok = Forward(args);
  if (ok && param("protocol") == "livehttp") AddPlaylist();
  return ok;
}

void DTVAPI::AddPlaylist() {
  Json::Value stream;
  WebUtils::LoadJsonFile(stream, paths::StreamConfFile());
  std::string url = jsonx::StrAt(stream, "M3U8URL");
  // Only the path: the page asks its own server, which serves the segment
  // directory under the path of the segment address.
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    size_t path = url.find('/', scheme + 3);
    url = path == std::string::npos ? "/" : url.substr(path);
  }
  size_t slash = url.rfind('/');
  if (url.empty() || url[0] != '/' || slash == std::string::npos) return;
  reply_json["playlist"] = url.substr(0, slash + 1) + "livestream.m3u8";
}

bool DTVAPI::GuideDay(const std::string& date) {
  if (!Forward("action=dtv_channels")) return false;
  Json::Value channels = reply_json["data"];
  reply_json.removeMember("data");
  reply_json["channels"] = channels.isArray() ? channels : Json::Value(Json::arrayValue);
  reply_json["guides"] = Json::Value(Json::arrayValue);
  SetSuccess(reply_json, true);
  // The guides are the bulk of the reply (a day of a channel with short
  // programmes is half a megabyte): the daemon's texts are passed on as
  // they are, since parsing and writing them again costs the CGI as much
  // as the daemon's work.  A text that is not an object is replaced.
  Json::Value failed(Json::objectValue);
  SetSuccess(failed, false);
  SetError(failed, "common", "error_system", kLineDaemon);
  std::string guides;
  // One after the other: the daemon answers one request at a time anyway.
  for (Json::ArrayIndex i = 0; i < jsonx::Size(channels); ++i) {
    const std::string id = jsonx::StrAt(jsonx::At(channels, i), "id");
    long long sid = 0, freq = 0;
    std::string guide;
    if (!DtvSplitChannel(id, &sid, &freq) ||
        ORVODTVRpcRequestText("action=get_guide&service_id=" + api_Encode(id) + "&date=" + date,
                              guide) == -1 ||
        !DtvObjectText(&guide))
      guide = jsonx::Compact(failed);
    guides += (i ? "," : "") + guide;
  }
  // The compact writer escapes every quote inside a string, so the empty
  // member appears in its text exactly once, as the member itself.
  std::string text = jsonx::Compact(reply_json);
  const std::string slot = "\"guides\":[]";
  const size_t at = text.find(slot);
  if (at == std::string::npos) return true;  // cannot happen; reply_json then says "guides":[]
  text.insert(at + slot.size() - 1, guides);
  reply_text = std::move(text);
  return true;
}

bool DTVAPI::StatusWait(const std::string& since) {
  // The daemon is asked every quarter second, at most for this long; a
  // change shows within that quarter second.  Each ask is one dtv_status,
  // the daemon's cheapest action (its reply text written directly).
  const int kAskEveryMs = 250, kAsks = 80;
  std::string text;
  uint64_t print = 0;
  for (int i = 0; i < kAsks; ++i) {
    if (i) {
      struct timespec pause = {0, kAskEveryMs * 1000000L};
      nanosleep(&pause, nullptr);
    }
    if (ORVODTVRpcRequestText("action=dtv_status", text) == -1 || !DtvObjectText(&text)) {
      SetError(reply_json, "common", "error_system", kLineDaemon);
      return false;
    }
    // FNV-1a over the reply text and the viewer count: a viewer coming or
    // going is a change the strip shows too.
    print = 1469598103934665603ULL;
    for (unsigned char c : text + std::to_string(StreamViewers())) print = (print ^ c) * 1099511628211ULL;
    if (std::to_string(print) != since) break;
  }
  Json::Value status;
  jsonx::Parse(text, status);
  if (status.isObject())
    for (const auto& key : status.getMemberNames())
      if (key != "success") reply_json[key] = status[key];
  // A number as text: JavaScript's numbers cannot hold 64 bits.
  reply_json["fingerprint"] = std::to_string(print);
  AddStatusDetails(jsonx::Int(status["state"], 0));
  return ORVODTVCheckRPCResultSuccess(status) == 0;
}

bool DTVAPI::RepeatList(long long me) {
  Json::Value repeats;
  WebUtils::LoadJsonFile(repeats, paths::RepeatScheduleFile());
  Json::Value& list = reply_json["list"] = Json::Value(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(repeats); ++i) {
    const Json::Value& e = jsonx::At(repeats, i);
    if (!e.isObject() || !jsonx::IsInt64(jsonx::Get(e, "start_time"))) continue;
    const long long start = jsonx::Int64At(e, "start_time");
    const std::string end_date = jsonx::StrAt(e, "end_date");
    // The daemon never removes a repeat schedule; one that ends before it
    // begins is how the page deletes it, and is not listed again.
    if (DtvRepeatRemoved(start, end_date)) continue;
    Json::Value item(Json::objectValue);
    item["title"] = jsonx::StrAt(e, "title");
    item["channel_name"] = jsonx::StrAt(e, "channel_name");
    item["start_time"] = static_cast<Json::Int64>(start);
    item["duration"] = static_cast<Json::Int64>(jsonx::Int64At(e, "duration"));
    // Frequency 0 when the entry has none: the daemon's lookup then
    // matches it whatever its frequency.
    item["id"] = chanid::Make(jsonx::Int64At(e, "id"), jsonx::Int64At(e, "frequency")).text();
    item["isweekly"] = jsonx::Get(e, "isweekly").isBool() && jsonx::Get(e, "isweekly").asBool();
    item["weekdaystatus"] = jsonx::StrAt(e, "weekdaystatus");
    item["end_date"] = end_date;
    item["lastcreatetime"] = static_cast<Json::Int64>(jsonx::Int64At(e, "lastcreatetime"));
    const Json::Value& uid = jsonx::Get(e, "uid");
    item["mine"] = jsonx::IsInt64(uid) && jsonx::Int64(uid) == me;
    list.append(item);
  }
  return true;
}

bool DTVAPI::Forward(const std::string& args) {
  Json::Value result;
  if (ORVODTVRpcRequest(args, result) == -1) {
    CgiLog(kUnit, __LINE__, "Fail to ORVODTVRpcRequest for Arguments:%s", args.c_str());
    SetError(reply_json, "common", "error_system", kLineDaemon);
    return false;
  }
  if (!result.isObject()) {
    CgiLog(kUnit, __LINE__, "RPC result is not an object for Arguments:%s", args.c_str());
    SetError(reply_json, "common", "error_system", kLineDaemon);
    return false;
  }
  for (const auto& key : result.getMemberNames())
    if (key != "success") reply_json[key] = result[key];
  return ORVODTVCheckRPCResultSuccess(result) == 0;
}

bool DTVAPI::CheckOwnership(const std::string& action, long long me,
                            const std::function<std::string(const char*)>& param) {
  Json::Value schedule, repeats, index;
  auto refuse = [&]() {
    SetError(reply_json, "dtv", "error_not_owner", kLineNotOwner);
    return false;
  };
  long long sid = 0, freq = 0;
  if (action == "schedule_delete") {
    WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
    std::vector<std::string> starts = DtvCommaItems(param("start_time"));
    std::vector<std::string> channels = DtvCommaItems(param("channel_id"));
    std::vector<DtvDeleteKey> keys;
    for (size_t i = 0; i < starts.size() && i < channels.size(); ++i) {
      DtvDeleteKey k;
      if (!DtvSplitChannel(channels[i], &k.sid, &k.frequency)) return refuse();
      k.start = std::atoll(starts[i].c_str());
      keys.push_back(k);
    }
    // Every entry the daemon will remove, not only the first match of each
    // pair: the same pair twice removes two entries.
    for (long long owner : DtvDeletedOwners(schedule, keys))
      if (owner >= 0 && owner != me) return refuse();
  } else if (action == "schedule_add") {
    WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
    DtvSplitChannel(param("service_id"), &sid, &freq);
    for (const auto& s : DtvCommaItems(param("start_time"))) {
      long long owner = DtvReplacedOwner(schedule, std::atoll(s.c_str()), sid, freq);
      if (owner >= 0 && owner != me) return refuse();
    }
  } else if (action == "schedule_repeat_edit") {
    WebUtils::LoadJsonFile(repeats, paths::RepeatScheduleFile());
    DtvSplitChannel(param("service_id"), &sid, &freq);
    long long owner = DtvRepeatOwner(repeats, std::atoll(param("start_time").c_str()), sid, freq);
    if (owner >= 0 && owner != me) return refuse();
  } else if (action == "record_stop") {
    WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
    WebUtils::LoadJsonFile(index, paths::RecordIndexFile());
    if (DtvRecordingOwner(index, schedule) != me) return refuse();
  }
  return true;
}

bool DTVAPI::DeleteOwnPassed(long long me) {
  Json::Value schedule;
  WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
  const long long now = static_cast<long long>(ClockNow());
  // Batches of start times and channel keys, each list within the daemon's
  // value limit.
  std::vector<std::pair<std::string, std::string>> batches;
  std::string starts, channels;
  // The daemon deletes the first entry each pair matches: a pair is sent only
  // when, after the pairs before it, that entry is this user's own (an own
  // entry without a frequency, say, is named with frequency 0, which would
  // match another user's entry of that start and service listed before it).
  Json::Value replay = schedule;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = jsonx::At(schedule, i);
    if (jsonx::IntAt(e, "command") != 5 || !jsonx::IsInt64(jsonx::Get(e, "uid")) ||
        jsonx::Int64At(e, "uid") != me)
      continue;
    long long start = jsonx::Int64At(e, "start_time");
    if (now < start + jsonx::Int64At(e, "duration")) continue;
    const chanid::ChannelId id =
        chanid::Make(jsonx::Int64At(e, "service_id"), jsonx::Int64At(e, "frequency"));
    DtvDeleteKey key;
    key.start = start;
    key.sid = id.service_id;
    key.frequency = id.frequency;
    const long long hit = DtvDeletedIndex(replay, key);
    if (hit < 0) continue;
    Json::Value& target = replay[static_cast<Json::ArrayIndex>(hit)];
    if (DtvUidOfEntry(target) != me) continue;
    target = Json::Value(Json::objectValue);
    std::string s = std::to_string(start);
    std::string c = id.text();
    if (starts.size() + s.size() + 1 > kMaxValue || channels.size() + c.size() + 1 > kMaxValue) {
      batches.emplace_back(starts, channels);
      starts.clear();
      channels.clear();
    }
    starts += (starts.empty() ? "" : ",") + s;
    channels += (channels.empty() ? "" : ",") + c;
  }
  if (!starts.empty()) batches.emplace_back(starts, channels);
  bool ok = true;
  for (const auto& b : batches) {
    ok = Forward("action=schedule_delete&start_time=" + api_Encode(b.first) +
                 "&channel_id=" + api_Encode(b.second) + "&uid=" + std::to_string(me));
    if (!ok) break;
  }
  return ok;
}

bool DTVAPI::ListMarked(long long me) {
  if (!Forward("action=schedule_list")) return false;
  Json::Value schedule;
  WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
  Json::Value& list = reply_json["list"];
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i) {
    Json::Value& item = list[i];
    if (!item.isObject()) continue;
    long long sid = 0, freq = 0;
    DtvSplitChannel(jsonx::StrAt(item, "id"), &sid, &freq);
    item["mine"] = DtvEntryOwner(schedule, jsonx::Int64At(item, "start_time"), sid, freq) == me;
  }
  return true;
}

bool DTVAPI::SelectStreamChannel(const std::string& channel) {
  long long sid = 0, freq = 0;
  if (channel.size() > kMaxValue || channel.find('@') == std::string::npos ||
      !DtvSplitChannel(channel, &sid, &freq)) {
    SetError(reply_json, "dtv", "error_param_invalid", kLineInvalid);
    reply_json["param"] = "channel";
    return false;
  }
  // Only a channel of the scanned list: the tuner cannot be sent anywhere
  // else through the stream settings.
  Json::Value channels;
  if (ORVODTVRpcRequest("action=dtv_channels", channels) == -1) {
    SetError(reply_json, "common", "error_system", kLineDaemon);
    return false;
  }
  bool known = false;
  const Json::Value& data = jsonx::Get(channels, "data");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(data); ++i)
    known = known || jsonx::StrAt(jsonx::At(data, i), "id") == channel;
  if (!known) {
    SetError(reply_json, "dtv", "error_channel", kLineChannel);
    return false;
  }
  Json::Value stream;
  WebUtils::LoadJsonFile(stream, paths::StreamConfFile());
  if (!stream.isObject()) stream = Json::Value(Json::objectValue);
  if (jsonx::Int64At(stream, "channel_id", -1) == sid &&
      jsonx::Int64At(stream, "frequency", -1) == freq)
    return true;
  stream["channel_id"] = static_cast<Json::Int64>(sid);
  stream["frequency"] = static_cast<Json::Int64>(freq);
  // The file may hold the stream password: owner only, as the settings page
  // writes it.
  if (!WebUtils::SaveJsonFile(stream, paths::StreamConfFile(), 0600, true)) {
    CgiLog(kUnit, __LINE__, "Fail to save stream channel. Path is %s",
           paths::StreamConfFile().c_str());
    SetError(reply_json, "common", "error_system", kLineStreamSettings);
    return false;
  }
  return true;
}
