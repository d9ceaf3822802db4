#include "platform/media/orvovidara.h"

#include <cstring>

#include "platform/common/channel_id.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"

bool ORVOVideoOjson::load(const std::string& path) { return read(path, false); }

bool ORVOVideoOjson::loadSettings(const std::string& path) { return read(path, true); }

bool ORVOVideoOjson::read(const std::string& path, bool plain) {
  path_ = path;
  plain_ = plain;
  std::string text;
  Json::Value parsed;
  const bool got = plain ? fileio::ReadPlainFile(path, text) : fileio::ReadFile(path, text);
  if (!got || !jsonx::Parse(text, parsed)) {
    Json::Value::operator=(Json::Value());
    return false;
  }
  swap(parsed);
  return true;
}

void ORVOVideoOjson::reload() {
  if (!path_.empty()) read(path_, plain_);
}

bool ORVOVideoOjson::save() {
  if (path_.empty()) return false;
  return saveas(path_);
}

bool ORVOVideoOjson::saveas(const std::string& path) {
  if (path.empty()) return false;
  // A fixed mode, whatever a file already there had: a file planted under
  // the name with a mode of its own choosing would otherwise keep it (and
  // let others write what root reads back).  The new file is renamed over
  // the name, so a planted link is replaced, never followed.
  return fileio::WriteFileAtomic(path, jsonx::Compact(*this) + "\n", 0644, true);
}

namespace ORVOVidara {

// The appliance library's entry point, kept for the programs written against
// it; the reading itself is the one of every channel id (channel_id.h).
int ORVOVideoDTVParserUniqueId(const char* text, int* service_id, int* frequency) {
  int sid = 0, freq = 0;
  if (service_id) *service_id = 0;
  if (frequency) *frequency = 0;
  if (!text) return -1;
  const char* at = std::strchr(text, '@');
  if (!at) return -1;
  if (!chanid::ParseNumber(text, at, &sid)) return -1;
  if (service_id) *service_id = sid;
  if (!chanid::ParseNumber(at + 1, at + std::strlen(at), &freq)) return -1;
  if (frequency) *frequency = freq;
  return 0;
}

}  // namespace ORVOVidara
