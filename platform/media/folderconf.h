// folderconf: the media application's video folder configuration.
//
// The file folder.conf in the package's etc directory holds one JSON array;
// each element is a video folder: an object with "share" (share name) and
// "subpath" (folder inside the share, "" for its top), and whatever else the
// media application keeps there.  The element whose "section" is "tv_record"
// is the folder that receives TV recordings.
#pragma once

#include <json/json.h>

namespace ORVOVidara {

// Fills `folders` with the configured folders.  False (folders an empty
// array) when the file is missing or does not hold an array.
bool ORVOVideoFolderConfLoad(Json::Value& folders);

// Stores `folders` as the new configuration and queues every folder of
// `modified` (elements with "share" and "subpath") for re-indexing.  The
// members "path" and "status", which the settings program adds when it lists
// the folders, are not stored.  Refused (false, file unchanged) when
// `folders` is not an array of objects each naming a share by a text, or an
// element's "subpath" is not a text, is absolute or has a ".." component
// (it would point outside its share).  False also when the write fails.
bool ORVOVideoFolderConfSave(const Json::Value& folders, const Json::Value& modified);

// The refusal test of ORVOVideoFolderConfSave alone: true when `folders`
// would be stored.  Lets a caller refuse a whole request before it writes
// anything else.
bool ORVOVideoFolderConfCheck(const Json::Value& folders);

// Non-zero (1) when `path` is one of the folders of `folders` or lies below
// it; 0 otherwise (also for folders whose share is unknown).
int ORVOVideoFolderVideoTypeGet(const Json::Value& folders, const char* path);

// The full path of a folder element: the share's path, then "/" and the
// subpath when that is not empty.  False when the element names no known
// share, or its subpath is unsafe as described above.
bool ORVOVideoFolderFullPath(const Json::Value& folder, std::string& out);

// Whether a subpath stays inside its share: relative, without "..".
bool ORVOVideoFolderSubpathSafe(const std::string& subpath);

}  // namespace ORVOVidara
