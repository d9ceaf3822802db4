// xmltv: the guide of every listed channel as one XMLTV document, written a
// channel at a time so that only one guide file is held in memory.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "lineup/catalog.h"

namespace lineup {

// What a client's conditional request is compared with: a tag over the
// channel list and every guide file's identity (device, inode, size, time)
// and the newest of their change times.  Computed from stat() alone.
struct GuideVersion {
  std::string etag;     // quoted, as sent
  time_t last_modified = 0;
};
GuideVersion VersionOf(const std::string& channels_file, const std::vector<Channel>& list,
                       const std::string& guide_dir);

// Writes the document piece by piece: Next() gives the next piece ("" at
// the end).  A channel whose guide file is missing, is not a guide or holds
// no programme is left out of the document; the rest are written.
class XmltvWriter {
 public:
  XmltvWriter(std::vector<Channel> list, std::string guide_dir);
  std::string Next();

 private:
  std::vector<Channel> list_;
  std::string guide_dir_;
  size_t step_ = 0;
  std::vector<bool> usable_;  // channels with programmes, found in the first step
};

// XMLTV's time form with the local UTC offset: "20261216213000 +0100".
std::string XmltvTime(time_t t);
// Text for an XML element: markup characters escaped, characters XML does
// not allow and broken UTF-8 replaced.
std::string XmlText(const std::string& s);

}  // namespace lineup
