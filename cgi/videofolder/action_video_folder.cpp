// action_video_folder: list, save and re-index for videofolder.cgi.
//
// The settings files are read afresh by the daemon at each use, so saving
// them is all it takes for a change to count; only a change of the stream's
// protection needs the daemon told (the running broadcast is stopped so that
// nobody keeps watching under the old credentials).
#include "cgi/videofolder/action_video_folder.h"

#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "cgi/common/cgi_origin.h"
#include "platform/account/orvoaccount.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/index/orvoindex.h"
#include "platform/media/folderconf.h"
#include "platform/web/dtvrpc.h"
#include "platform/web/olibcexec.h"

const char VideoFolderHandler::kPasswdPlaceholder[] = "90817263";
const char VideoFolderHandler::kConfirmPlaceholder[] = "36271809";

namespace {

const char kUnit[] = "action_video_folder";

bool vf_EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The integer value of a request parameter: leading digits as strtol reads
// them, 0 when there are none, clamped to the int range.
int vf_ToInt(const std::string& text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Parses request JSON the way the settings page's texts were always read
// (comments allowed and kept); `errors` gets the reader's messages.
bool vf_ParseJson(const std::string& text, Json::Value& out, std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  builder["stackLimit"] = 256;  // a deeply nested text must not exhaust the stack
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  out = Json::Value();
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &out, &errors)) return true;
  } catch (const std::exception& e) {
    errors = e.what();
  }
  out = Json::Value();
  return false;
}

// Text of a member for the protection comparison: absent or not a text is "".
std::string vf_Text(const Json::Value& obj, const char* key) { return jsonx::StrAt(obj, key); }

// Reads a queue file line by line.  `fn` gets the line without its line
// feed and whether it had one; it returns true to stop (found).
template <typename Fn>
bool vf_ScanLines(const std::string& file, Fn fn) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    bool had_newline = !in.eof();
    if (fn(line, had_newline)) return true;
  }
  return false;
}

// Queue format A: "<op>:<path>", or "<name>:<flag>:<op>:<path>" with flag
// "1" for an enabled entry.  Lists the folder for an enabled A or R entry
// with exactly that path.
bool vf_QueueAListsFolder(const std::string& file, const std::string& folder) {
  const size_t kLineBuffer = 4112;
  return vf_ScanLines(file, [&](const std::string& line, bool had_newline) {
    if (line.size() + (had_newline ? 1 : 0) >= kLineBuffer) return false;  // cannot be ours
    if (!had_newline) syslog(LOG_ERR, "%s (%d) Warning! No new line here.", kUnit, __LINE__);
    std::string op, path;
    bool enabled = false;
    if (line.size() >= 2 && line[1] == ':') {
      op = line.substr(0, 1);
      path = line.substr(2);
      enabled = true;
    } else {
      size_t c1 = line.find(':');
      size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
      if (c2 == std::string::npos) {
        CgiLog(kUnit, __LINE__, "Bad format [%s].", line.c_str());
        return false;
      }
      enabled = line.compare(c1 + 1, c2 - c1 - 1, "1") == 0 && c2 - c1 - 1 == 1;
      size_t c3 = line.find(':', c2 + 1);
      if (c3 == std::string::npos) return false;
      op = line.substr(c2 + 1, c3 - c2 - 1);
      path = line.substr(c3 + 1);
    }
    return enabled && (op == "A" || op == "R") && path == folder;
  });
}

// Queue format B: "<op>:<path>" or a bare path; "u:" lines do not count.
// Lists a path of the folder when it lies in the folder and in one of the
// configured video folders.
bool vf_QueueBListsFolder(const std::string& file, const std::string& folder) {
  std::ifstream probe(file);
  if (!probe) return false;
  probe.close();
  Json::Value conf;
  ORVOVidara::ORVOVideoFolderConfLoad(conf);
  return vf_ScanLines(file, [&](const std::string& line, bool had_newline) {
    size_t counted = line.size() + (had_newline ? 1 : 0);
    if (counted < 3 || counted > 4095) return false;
    if (line[0] == 'u' && line[1] == ':') return false;
    std::string path = line[1] == ':' ? line.substr(2) : line;
    return ORVOIndexUtils::IsEqualOrSubPath(path.c_str(), folder.c_str()) &&
           ORVOVidara::ORVOVideoFolderVideoTypeGet(conf, path.c_str()) != 0;
  });
}

}  // namespace

bool VideoFolderHandler::Process() {
  const std::string action = web_.In("action", "");
  if (action == "list") return List();
  if (action == "save") return Save();
  if (action == "reindex-update") return Reindex(true);
  if (action == "reindex-noupdate") return Reindex(false);
  if (action == "scan_regions") return ScanRegions();
  if (action == "scan_save") return ScanSave();
  return false;
}

bool VideoFolderHandler::IsFolderIndexing(const std::string& folder) {
  return vf_QueueAListsFolder(paths::IndexingQueue(), folder) ||
         vf_QueueAListsFolder(paths::IndexingQueueTmp(), folder) ||
         vf_QueueBListsFolder(paths::VideoMetadataQueue(), folder) ||
         vf_QueueBListsFolder(paths::VideoMetadataQueueTmp(), folder);
}

bool VideoFolderHandler::List() {
  Json::Value& folders = jsonx::Member(reply_json, "folders");
  folders = Json::Value(Json::arrayValue);
  if (!ORVOVidara::ORVOVideoFolderConfLoad(folders)) return false;

  for (Json::ArrayIndex i = 0; i < folders.size(); ++i) {
    std::string full;
    if (!ORVOVidara::ORVOVideoFolderFullPath(folders[i], full)) continue;
    folders[i]["path"] = full;
    if (IsFolderIndexing(full)) folders[i]["status"] = "indexing";
  }
  reply_json["total"] = folders.size();

  Json::Value record;
  if (WebUtils::LoadJsonFile(record, paths::RecordConfFile())) {
    const Json::Value& close = jsonx::Get(record, "closestreaming");
    reply_json["closestreaming"] = close.isNull() ? Json::Value("no") : close;
  } else {
    reply_json["closestreaming"] = "no";
  }
  const Json::Value& pre = jsonx::Get(record, "pre_recording");
  const Json::Value& post = jsonx::Get(record, "post_recording");
  reply_json["pre_recording"] = pre.isNull() ? Json::Value(180) : pre;
  reply_json["post_recording"] = post.isNull() ? Json::Value(120) : post;

  // The guide's language: events sent in several keep this one's texts
  // ("" for the first language sent).
  Json::Value guide;
  WebUtils::LoadJsonFile(guide, paths::GuideConfFile());
  reply_json["guide_language"] = jsonx::StrAt(guide, "language");

  Json::Value stream;
  if (WebUtils::LoadJsonFile(stream, paths::StreamConfFile())) {
    const Json::Value& auth = jsonx::Get(stream, "enableauth");
    const Json::Value& account = jsonx::Get(stream, "account");
    reply_json["enableauth"] = auth.isNull() ? Json::Value("no") : auth;
    reply_json["account"] = account.isNull() ? Json::Value("") : account;
    reply_json["passwd"] = kPasswdPlaceholder;
    reply_json["passwd_confirm"] = kConfirmPlaceholder;
  }
  const Json::Value& limit = jsonx::Get(stream, "streaminglimit");
  if (limit.isNull()) {
    reply_json["enable_viewer_limit"] = "no";
    reply_json["streaminglimit"] = 1;
  } else {
    reply_json["enable_viewer_limit"] = jsonx::Get(stream, "enable_viewer_limit");
    reply_json["streaminglimit"] = limit;
  }
  ListLineup();
  return true;
}

bool VideoFolderHandler::StreamAuthChanged(const Json::Value& next, const Json::Value& stored) {
  const std::string next_auth = vf_Text(next, "enableauth");
  const std::string old_auth = vf_Text(stored, "enableauth");
  if (vf_EqualNoCase(next_auth, "no") && (old_auth.empty() || vf_EqualNoCase(old_auth, "no")))
    return false;
  if (vf_EqualNoCase(next_auth, "yes") && old_auth.empty()) return true;
  if (!vf_EqualNoCase(next_auth, old_auth)) return true;
  // User names are not told apart by letter case; passwords are, so a new
  // password that differs only in case still ends the old sessions.
  if (vf_EqualNoCase(vf_Text(next, "account"), vf_Text(stored, "account")))
    return vf_Text(next, "passwd") != vf_Text(stored, "passwd");
  return true;
}

// A changing action: an administrator, and only our own page may ask for
// it, not a page elsewhere driving an administrator's logged-in browser.
bool VideoFolderHandler::AdminChangeAllowed(const char* action) {
  if (!web_.IsAdmin()) {
    SetError(reply_json, "error", "error_privilege_not_enough", 290);
    return false;
  }
  return ChangeAllowed(action);
}

bool VideoFolderHandler::ChangeAllowed(const char* action) {
  switch (CgiCheckStateChange(kUnit, action)) {
    case CgiChangeVerdict::kNotPost:
      SetError(reply_json, "common", "error_method", kLineMethod);
      return false;
    case CgiChangeVerdict::kForeignOrigin:
      SetError(reply_json, "common", "error_origin", kLineOrigin);
      return false;
    case CgiChangeVerdict::kAllowed:
      break;
  }
  return true;
}

bool VideoFolderHandler::Save() {
  // The save changes the stream login and the recordings folder.
  if (!AdminChangeAllowed("save")) return false;
  const std::string enableauth = web_.In("enableauth", "false");
  const std::string account = web_.In("account", "");
  const std::string passwd = web_.In("passwd", "");
  const std::string confirm = web_.In("password_confirm", "");
  const std::string streaming_limit = web_.In("streaming_limit", "1");
  const std::string viewer_limit = web_.In("enable_viewer_limit", "false");
  const std::string closestreaming = web_.In("closestreaming", "false");
  const std::string pre_recording = web_.In("pre_recording", "0");
  const std::string post_recording = web_.In("post_recording", "0");
  // A save without a folder list (the margins alone, say) keeps the stored
  // list rather than emptying it.
  const bool with_folders = web_.In("folders", "a") != "a" || web_.In("folders", "b") != "b";
  // Likewise the guide language: kept unless sent; "" or an ISO 639-2 code.
  const bool with_language =
      web_.In("guide_language", "a") != "a" || web_.In("guide_language", "b") != "b";
  std::string guide_language = web_.In("guide_language", "");
  for (char& c : guide_language)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string folders_text = web_.In("folders", "[]");
  const std::string modified_text = web_.In("modified", "[]");
  bool settings_failed = false;

  // The folder list is checked first: a refused save changes no file, so a
  // page that sent a bad folder does not find its margins reset.
  Json::Value folders, modified;
  std::string errors;
  if (!vf_ParseJson(folders_text, folders, errors) ||
      !vf_ParseJson(modified_text, modified, errors)) {
    CgiLog(kUnit, __LINE__, "Error: parsing error, reason = %s\n", errors.c_str());
    SetError(reply_json, "common", "error_system", 352);
    return false;
  }
  if (with_folders && !ORVOVidara::ORVOVideoFolderConfCheck(folders)) {
    CgiLog(kUnit, __LINE__, "Fail to save");
    return false;
  }
  if (with_language && !guide_language.empty() &&
      (guide_language.size() != 3 ||
       guide_language.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)) {
    CgiLog(kUnit, __LINE__, "Error: guide language is no ISO 639-2 code");
    SetError(reply_json, "common", "error_system", 356);
    return false;
  }
  Json::Value lineup;
  if (!CheckLineup(&lineup)) return false;

  // Stream settings: members other components wrote stay as they are.
  const std::string stream_path = paths::StreamConfFile();
  Json::Value stream;
  bool loaded = WebUtils::LoadJsonFile(stream, stream_path);
  const Json::Value stored = stream;
  if (loaded && jsonx::Get(stream, "channel_id").isNull())
    jsonx::Member(stream, "channel_id") = -1;

  Json::Value next(Json::objectValue);
  next["enableauth"] = vf_EqualNoCase(enableauth, "true") ? "yes" : "no";
  jsonx::Member(stream, "enableauth") = next["enableauth"];
  if (!account.empty()) {
    next["account"] = account;
    jsonx::Member(stream, "account") = account;
  }
  if (passwd.empty()) {
    jsonx::Member(stream, "passwd") = Json::Value();
  } else if (vf_EqualNoCase(passwd, kPasswdPlaceholder) ||
             vf_EqualNoCase(confirm, kConfirmPlaceholder)) {
    next["passwd"] = jsonx::Get(stored, "passwd");
  } else {
    next["passwd"] = passwd;
    jsonx::Member(stream, "passwd") = passwd;
  }
  jsonx::Member(stream, "enable_viewer_limit") = vf_EqualNoCase(viewer_limit, "true") ? "yes" : "no";
  jsonx::Member(stream, "streaminglimit") = vf_ToInt(streaming_limit);
  // The stream password is kept in the clear (the stream server needs it so):
  // only the owner may read the file.
  if (!WebUtils::SaveJsonFile(stream, stream_path, 0600, true)) {
    CgiLog(kUnit, __LINE__, "Fail to save stream account. Path is %s", stream_path.c_str());
    settings_failed = true;
  }

  if (StreamAuthChanged(next, stored)) {
    const char* args = "action=broadcast_stop";
    Json::Value ignored;
    if (ORVODTVRpcRequest(args, ignored) == -1)
      CgiLog(kUnit, __LINE__, "Fail to ORVODTVRpcRequest for Arguments:%s", args);
  }

  // Record settings: written whole, exactly these three members.
  const std::string record_path = paths::RecordConfFile();
  Json::Value record(Json::objectValue);
  record["closestreaming"] = vf_EqualNoCase(closestreaming, "true") ? "yes" : "no";
  record["pre_recording"] = vf_ToInt(pre_recording);
  record["post_recording"] = vf_ToInt(post_recording);
  if (!WebUtils::SaveJsonFile(record, record_path)) {
    CgiLog(kUnit, __LINE__, "Fail to save record conf. Path is %s", record_path.c_str());
    settings_failed = true;
  }

  if (with_language) {
    Json::Value guide(Json::objectValue);
    guide["language"] = guide_language;
    if (!WebUtils::SaveJsonFile(guide, paths::GuideConfFile())) {
      CgiLog(kUnit, __LINE__, "Fail to save guide conf.");
      settings_failed = true;
    }
  }
  if (!SaveLineup(lineup)) settings_failed = true;

  bool ok = true;
  if (with_folders && !ORVOVidara::ORVOVideoFolderConfSave(folders, modified)) {
    CgiLog(kUnit, __LINE__, "Fail to save");
    ok = false;
  }

  // A settings file that could not be written is a failed save, even when the
  // folder list went through: the page must not show the change as stored.
  if (settings_failed) {
    if (jsonx::Get(reply_json, "errno").isNull())
      SetError(reply_json, "common", "error_system", 355);
    ok = false;
  }
  return ok;
}

bool VideoFolderHandler::Reindex(bool update) {
  // Any member may ask, but a re-index of whole shares keeps the indexer
  // busy for hours: a link or an image on another site must not start one
  // in a member's logged-in browser.
  if (!ChangeAllowed(update ? "reindex-update" : "reindex-noupdate")) return false;
  const std::string text = web_.In("path", "[]");
  Json::Value list;
  std::string errors;
  if (!vf_ParseJson(text, list, errors)) {
    CgiLog(kUnit, __LINE__, "Error: parsing error, reason = %s\n", errors.c_str());
    SetError(reply_json, "common", "error_system", 402);
    return false;
  }
  if (!list.isArray()) {
    CgiLog(kUnit, __LINE__, "Fail to parse %s", text.c_str());
    SetError(reply_json, "common", "error_system", 407);
    return false;
  }

  const std::string orvoindex = paths::OrvoIndexProgram();
  const std::string videoindex = paths::VideoIndexProgram();
  bool ok = true;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& e = list[i];
    const Json::Value& share = jsonx::Get(e, "share");
    const Json::Value& sub = jsonx::Get(e, "subpath");
    if (!share.isString() || !sub.isString()) continue;
    ORVOShare* rec = nullptr;
    if (ORVOShareGet(share.asCString(), &rec) != 0) continue;
    std::string full = rec->path;
    ORVOShareFree(rec);
    // A subpath that leaves its share would have the indexer walk folders
    // the user never shared.
    if (!ORVOVidara::ORVOVideoFolderSubpathSafe(sub.asString())) {
      CgiLog(kUnit, __LINE__, "Refuse to index [%s] outside share [%s]", sub.asCString(),
             share.asCString());
      ok = false;
      continue;
    }
    if (!sub.asString().empty()) full += "/" + sub.asString();

    if (!OLIBCExec(orvoindex.c_str(), "-R", full.c_str())) ok = false;
    if (update &&
        !OLIBCExec(videoindex.c_str(), "-t", "videometa", "-a", full.c_str()))
      ok = false;
  }
  return ok;
}
