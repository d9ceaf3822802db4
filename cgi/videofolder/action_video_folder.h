// action_video_folder: videofolder.cgi's handler, behind the media
// application's settings page for video folders and TV.
//
//   list              the video folders (full path, "indexing" while queued)
//                     and the record, stream and lineup server settings,
//                     never the password
//   save              (administrators, POST from our own page) stream,
//                     record and (when sent) lineup server settings, then the
//                     folder list when one is sent; stops the broadcast when
//                     stream protection changed
//   reindex-update    (POST from our own page) queue folders for indexing,
//                     and for video metadata
//   reindex-noupdate  (POST from our own page) queue folders for indexing only
//   scan_regions      (administrators) the tuning tables by country and
//                     region, which hold DVB-T2, and the scan settings
//   scan_save         (administrators, POST from our own page) the country,
//                     region and scrambled-services choice into scan.conf
#pragma once

#include <string>

#include "cgi/common/cgi_basic_handler.h"

class VideoFolderHandler : public cgiBasicHandler {
 public:
  using cgiBasicHandler::cgiBasicHandler;
  ~VideoFolderHandler() override = default;
  bool Process() override;

  bool List();
  bool Save();
  // The refusal (not an administrator, not a POST of our page) is set in the reply.
  bool AdminChangeAllowed(const char* action);
  // As AdminChangeAllowed for an action any member may ask for: only the
  // POST of our own page.
  bool ChangeAllowed(const char* action);
  bool Reindex(bool update);
  bool ScanRegions();   // scan_settings.cpp
  bool ScanSave();

  // The lineup server's part of list and save (lineup_settings.cpp).  Check
  // builds the new file when the request carries the part (null when it
  // does not) and refuses what the server could not use.
  void ListLineup();
  bool CheckLineup(Json::Value* next);
  bool SaveLineup(const Json::Value& next);

  // Whether the media indexer still has work queued for `folder` (any of the
  // two queues and their ".tmp" siblings).
  static bool IsFolderIndexing(const std::string& folder);

  // Whether the stream protection of `next` differs from `stored`: each holds
  // "enableauth", "account" and "passwd" (absent counts as "").
  static bool StreamAuthChanged(const Json::Value& next, const Json::Value& stored);

  // Placeholders that list hands out instead of the stored password and its
  // confirmation; a save that sends them back keeps the stored password.
  static const char kPasswdPlaceholder[];
  static const char kConfirmPlaceholder[];

  // A save or re-index that is not a POST of our own page (section "common").
  static const int kLineMethod = 61;   // "error_method"
  static const int kLineOrigin = 62;   // "error_origin"
};
