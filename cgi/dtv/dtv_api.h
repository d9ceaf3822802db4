// dtv_api: dtv.cgi's handler, the browser's way to the daemon.
//
// Forwards a fixed set of the daemon's actions and returns the daemon's reply
// as it is (its "errno" stays the daemon's integer code).  What dtv.cgi adds
// is the gate: an action table saying who may run each action, which
// parameters it passes on and whether it changes state (then only a POST
// from our own origin), the logged-in user's uid put in place of any the
// client sent, and the ownership checks of dtv_guard.  Its own refusals
// carry an "errno" object (section, key, line) like the other web programs.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

#include "cgi/common/cgi_basic_handler.h"

class DTVAPI : public cgiBasicHandler {
 public:
  using cgiBasicHandler::cgiBasicHandler;
  ~DTVAPI() override = default;
  bool Process() override;

 private:
  // Posts `args` to the daemon and takes its reply over as this reply; the
  // result is the daemon's verdict.
  bool Forward(const std::string& args);
  // A plain user acts only on entries scheduled with their own uid.
  bool CheckOwnership(const std::string& action, long long me,
                      const std::function<std::string(const char*)>& param);
  // A plain user's purge of ended entries: only their own, as deletions.
  bool DeleteOwnPassed(long long me);
  // The schedule list with "mine" on each item the user scheduled.
  bool ListMarked(long long me);
  // Writes the channel to watch into the stream settings.
  bool SelectStreamChannel(const std::string& channel);
  // "playlist": where the page finds the live stream's playlist.
  void AddPlaylist();
  // The channel list and every channel's guide of one day in one reply: the
  // grid costs the browser one request instead of one per channel.
  bool GuideDay(const std::string& date);
  // dtv_status once it differs from what the page last saw (`since`, the
  // fingerprint of that reply), or after a while: the page's long poll.
  bool StatusWait(const std::string& since);
  // What the status strip shows beside the daemon's state, read when a
  // wait ends (status_details.cpp): the recordings share's free space, the
  // running recording and whose it is, the plain stream's viewers.
  void AddStatusDetails(int state);
  // Connections to the plain stream's port now.
  static int StreamViewers();
  // The repeat schedules, read from their file: the daemon lists only the
  // single recordings.
  bool RepeatList(long long me);

 public:

  // The refusals of dtv.cgi itself (section "dtv" unless another catalogue
  // entry already says it).
  static const int kLineUnknownAction = 60;
  static const int kLineMethod = 61;
  static const int kLineOrigin = 62;
  static const int kLineNotOwner = 63;
  static const int kLineMissing = 64;
  static const int kLineInvalid = 65;
  static const int kLineNoUser = 66;
  static const int kLineChannel = 67;
  static const int kLineStreamSettings = 68;
  static const int kLineDaemon = 46;     // ("common", "error_system"), as tvstatus.cgi
  static const int kLineAdminOnly = 290; // ("error", "error_privilege_not_enough")

  // Largest parameter value the daemon reads; longer ones are refused here.
  static const size_t kMaxValue = 512;
};
