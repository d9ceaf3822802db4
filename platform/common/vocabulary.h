// vocabulary: the numbers the daemon, the web programs and the page agree on.
//
// Reply codes travel in the "errno" member of every answer of the web API
// and the daemon's actions; event statuses sit in the "status" member of
// schedule entries, which the page reads too.  Both are defined here once,
// as tables, so that code uses the names and a test can hold the page's
// sentence table (web/js/sentences.js) against the same list: a code added
// here without words for the page fails that test.
//
// X(name, value, page): `page` is 1 for the codes a web request can be
// answered with (the page must have a sentence for each), 0 for codes that
// stay inside the daemon (a recording's start outcome becomes an event
// status before anyone sees it).
#pragma once

#define ORVO_REPLY_CODES(X)                                                      \
  X(kFailed, -1, 1)            /* the daemon gave no answer, or no confirmed tuner */ \
  X(kOk, 0, 0)                                                                   \
  X(kNoAction, 401, 1)         /* the request named no action the daemon has */  \
  X(kBadServiceId, 402, 1)     /* service_id / channel ids / stream channel */   \
  X(kBadDate, 403, 1)                                                            \
  X(kBadStartTime, 404, 1)                                                       \
  X(kBadProtocol, 405, 1)      /* protocol missing or of no known kind */        \
  X(kBadUid, 408, 1)           /* also: isweekly, weekdaystatus, end_date */     \
  X(kBadText, 409, 1)          /* no words to search for */                      \
  X(kBadCategory, 410, 1)      /* "type" not a category of 1-15 */               \
  X(kScanRunning, 504, 1)                                                        \
  X(kNotIdle, 505, 1)          /* scan or guide update refused: something runs */ \
  X(kTunerBusy, 506, 1)        /* the tuner serves another channel */            \
  X(kDongleNotFound, 507, 1)                                                     \
  X(kNoRegion, 551, 1)         /* scan settings lack a usable country/region */  \
  X(kScanStopFailed, 552, 1)                                                     \
  X(kNoScan, 553, 1)                                                             \
  X(kScannerFailed, 555, 1)                                                      \
  X(kNoChannelList, 602, 1)                                                      \
  X(kNoGuide, 604, 1)                                                            \
  X(kUnknownGuideChannel, 605, 1) /* a guide's channel is not in the list */     \
  X(kNoRepeatSchedule, 606, 1)                                                   \
  X(kNoLiveSettings, 607, 1)                                                     \
  X(kNoChannel, 622, 1)        /* channel not in the channel list */             \
  X(kPlayerFailed, 623, 1)     /* stream player did not start */                 \
  X(kNoStream, 624, 1)                                                           \
  X(kStreamSettings, 627, 1)   /* stream settings incomplete */                  \
  X(kTooEarly, 651, 0)         /* recording asked for too early */               \
  X(kTooLate, 652, 0)          /* less than 10 seconds left */                   \
  X(kRecorderFailed, 653, 0)   /* recording player did not start */              \
  X(kNoRecording, 654, 1)                                                        \
  X(kStopFailed, 655, 1)       /* stream or recording did not stop */            \
  X(kRecordNotReady, 656, 0)   /* record_ready false or channel unknown */       \
  X(kNoRecordFolder, 657, 0)   /* folder.conf has no "tv_record" section */      \
  X(kNoUser, 658, 0)                                                             \
  X(kShareNotFound, 659, 0)                                                      \
  X(kShareDisabled, 660, 0)                                                      \
  X(kShareNotWritable, 661, 0)                                                   \
  X(kNoQuota, 662, 0)                                                            \
  X(kFileFailed, 663, 0)       /* recording file could not be created */         \
  X(kGuideNotReady, 681, 1)    /* no channel list to grab a guide for */         \
  X(kGrabberFailed, 682, 0)    /* guide grabber did not start */                 \
  X(kChildStopFailed, 701, 1)  /* a child did not end (or there was none) */     \
  X(kNoProgramme, 702, 1)      /* the guide has no programme at that time */     \
  X(kConflict, 703, 1)                                                           \
  X(kSaveFailed, 704, 1)                                                         \
  X(kNoEvent, 705, 1)          /* no next event / not a guide update */          \
  X(kTunerFailed, 708, 1)      /* tuner program did not start */                 \
  X(kTunerUnconfirmed, 764, 0) /* recording: tuner lock not confirmed */

#define ORVO_EVENT_STATUSES(X)                                                   \
  X(kRecording, 3)                                                               \
  X(kScheduled, 4)                                                               \
  X(kGuideUpdate, 5)           /* the planned guide update's entry */            \
  X(kNoDongle, 8)                                                                \
  X(kFileFailed, 9)                                                              \
  X(kTunerRefused, 10)         /* tuner busy or the recorder stopped */          \
  X(kDone, 11)                                                                   \
  X(kShareFailed, 12)                                                            \
  X(kUserFailed, 13)                                                             \
  X(kNoQuota, 14)                                                                \
  X(kPlayerExit3, 15)          /* the recorder could not write the file */       \
  X(kNoFolder, 16)                                                               \
  X(kPlayerExit2, 17)          /* stopped */                                     \
  X(kPlayerExit255, 18)        /* the recorder could not run */                  \
  X(kPlayerExit4, 21)          /* ended early: the channel's stream stopped */   \
  X(kMissed, 23)               /* never started: daemon down or tuner busy */    \
  X(kFailed, 99)

namespace reply {
#define ORVO_ENUM_(name, value, page) name = value,
enum Code : int { ORVO_REPLY_CODES(ORVO_ENUM_) };
#undef ORVO_ENUM_

struct Named {
  const char* name;
  int value;
  bool page;
};
#define ORVO_ROW_(name, value, page) {#name, value, page != 0},
inline constexpr Named kAll[] = {ORVO_REPLY_CODES(ORVO_ROW_)};
#undef ORVO_ROW_
}  // namespace reply

namespace event_status {
#define ORVO_ENUM_(name, value) name = value,
enum Status : int { ORVO_EVENT_STATUSES(ORVO_ENUM_) };
#undef ORVO_ENUM_

struct Named {
  const char* name;
  int value;
};
#define ORVO_ROW_(name, value) {#name, value},
inline constexpr Named kAll[] = {ORVO_EVENT_STATUSES(ORVO_ROW_)};
#undef ORVO_ROW_
}  // namespace event_status
