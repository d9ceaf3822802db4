// orvovidara: the media application's platform library, as far as the
// daemon and videofolder.cgi use it: a JSON document bound to its file and
// the parser of channel unique ids ("<service id>@<frequency>").
#pragma once

#include <json/json.h>

#include <string>

// A JSON document that is itself the root value and remembers its file.
// A new document is a null value with no path.  A failed load leaves a null
// document, so every member then reads as absent.
class ORVOVideoOjson : public Json::Value {
 public:
  ORVOVideoOjson() = default;
  using Json::Value::operator=;

  // Reads and parses `path` and remembers it.  True when the document now
  // holds the file's content; false (document null) when the file is
  // missing, unreadable or not JSON.
  bool load(const std::string& path);

  // As load, for a settings file the web side writes and root reads: only a
  // plain file reached without a link counts (fileio::ReadPlainFile); any
  // other thing under the name reads as no file.
  bool loadSettings(const std::string& path);

  // Writes the document to the remembered path (atomically: temporary file
  // and rename).  False when there is no path or the write fails.
  bool save();

  // Reads the remembered file again (as load or loadSettings, whichever read it).
  void reload();

  // Writes the document to `path`; the remembered path stays as it is.
  bool saveas(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  bool read(const std::string& path, bool plain);

  std::string path_;
  bool plain_ = false;
};

namespace ORVOVidara {

// Splits "<service id>@<frequency>" (both decimal) into its two numbers.
// 0 on success.  On failure -1, with 0 in the outputs that were not parsed.
int ORVOVideoDTVParserUniqueId(const char* text, int* service_id, int* frequency);

}  // namespace ORVOVidara
