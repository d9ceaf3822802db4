// folderconf: load, save and path questions over folder.conf.
#include "platform/media/folderconf.h"

#include "platform/account/orvoaccount.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/index/orvoindex.h"

namespace ORVOVidara {

// Splits the subpath on '/' and refuses a leading slash or any component that is exactly "..". The
// loop runs while pos <= size so the last component is also checked. For "a/..", the components
// are "a" (pos 0) and ".." (pos 2), so it returns false. "a/..b" and "" pass.
bool ORVOVideoFolderSubpathSafe(const std::string& subpath) {
  if (!subpath.empty() && subpath[0] == '/') return false;
  size_t pos = 0;
  while (pos <= subpath.size()) {
    size_t slash = subpath.find('/', pos);
    if (slash == std::string::npos) slash = subpath.size();
    if (subpath.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return false;
    pos = slash + 1;
  }
  return true;
}

bool ORVOVideoFolderFullPath(const Json::Value& folder, std::string& out) {
  out.clear();
  const Json::Value& share = jsonx::Get(folder, "share");
  const Json::Value& sub = jsonx::Get(folder, "subpath");
  if (!share.isString() || !(sub.isNull() || sub.isString())) return false;
  std::string subpath = jsonx::Str(sub);
  if (!ORVOVideoFolderSubpathSafe(subpath)) return false;
  ORVOShare* rec = nullptr;
  // The share record is only read for its path, then released with ORVOShareFree before the
  // subpath is joined on.
  if (ORVOShareGet(share.asCString(), &rec) != 0) return false;
  out = rec->path;
  ORVOShareFree(rec);
  if (!subpath.empty()) out += "/" + subpath;
  return true;
}

bool ORVOVideoFolderConfLoad(Json::Value& folders) {
  // Reset first, so every false return leaves an empty array. The parse result is swapped in only
  // after the file has been read, parsed and found to be an array.
  folders = Json::Value(Json::arrayValue);
  std::string text;
  Json::Value parsed;
  if (!fileio::ReadPlainFile(paths::FolderConfFile(), text) || !jsonx::Parse(text, parsed) ||
      !parsed.isArray())
    return false;
  folders.swap(parsed);
  return true;
}

bool ORVOVideoFolderConfCheck(const Json::Value& folders) {
  if (!folders.isArray()) return false;
  for (Json::ArrayIndex i = 0; i < folders.size(); ++i) {
    const Json::Value& f = folders[i];
    if (!f.isObject() || !jsonx::Get(f, "share").isString()) return false;
    const Json::Value& sub = jsonx::Get(f, "subpath");
    if (!(sub.isNull() || sub.isString()) || !ORVOVideoFolderSubpathSafe(jsonx::Str(sub)))
      return false;
  }
  return true;
}

bool ORVOVideoFolderConfSave(const Json::Value& folders, const Json::Value& modified) {
  // The check runs before anything is written, so a refused set leaves folder.conf as it was.
  if (!ORVOVideoFolderConfCheck(folders)) return false;
  Json::Value stored(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < folders.size(); ++i) {
    const Json::Value& f = folders[i];
    // Copies are stripped, so the caller's `folders` keep "path" and "status".
    Json::Value copy = f;
    copy.removeMember("path");
    copy.removeMember("status");
    stored.append(copy);
  }
  if (!fileio::WriteFileAtomic(paths::FolderConfFile(), jsonx::Compact(stored) + "\n"))
    return false;

  // A changed folder has to be indexed again; the indexer's queue is where
  // that is asked for.
  for (Json::ArrayIndex i = 0; i < jsonx::Size(modified); ++i) {
    std::string full;
    // Elements whose share cannot be resolved, and append failures, are skipped silently. The save
    // has already succeeded and still returns true.
    if (ORVOVideoFolderFullPath(jsonx::At(modified, i), full))
      ORVOIndexQueueAppend(paths::IndexingQueue(), 'R', full);
  }
  return true;
}

int ORVOVideoFolderVideoTypeGet(const Json::Value& folders, const char* path) {
  if (!path) return 0;
  // Returns 1 at the first folder that contains `path`, comparing whole components. A folder with
  // an unknown share is passed over.
  for (Json::ArrayIndex i = 0; i < jsonx::Size(folders); ++i) {
    std::string full;
    if (ORVOVideoFolderFullPath(jsonx::At(folders, i), full) &&
        ORVOIndexUtils::IsEqualOrSubPath(path, full.c_str()))
      return 1;
  }
  return 0;
}

}  // namespace ORVOVidara
