// results: the reply codes that the tuner operations answer with (the
// daemon-wide ReplyCode table; these are the ones raised on the main thread)
// and the schedule event statuses that recordings write.
#pragma once

enum TunerResult {
  RES_OK = 0,
  RES_FAILED = -1,             // tuner not confirmed (stream start)
  RES_NOT_IDLE = 505,          // scan or guide update refused: something runs
  RES_TUNER_BUSY = 506,        // tuner serves another channel
  RES_NO_REGION = 551,         // scan settings lack a usable country or region
  RES_SCANNER_FAILED = 555,    // scanner did not start
  RES_NO_CHANNEL = 622,        // channel not in the channel list
  RES_PLAYER_FAILED = 623,     // stream player did not start
  RES_STREAM_SETTINGS = 627,   // stream settings incomplete
  RES_TOO_EARLY = 651,         // recording asked for too early
  RES_TOO_LATE = 652,          // less than 10 seconds left
  RES_RECORDER_FAILED = 653,   // recording player did not start
  RES_RECORD_NOT_READY = 656,  // record_ready false or channel unknown
  RES_NO_RECORD_FOLDER = 657,  // folder.conf has no "tv_record" section
  RES_NO_USER = 658,           // 658..661 from the share check
  RES_NO_QUOTA = 662,
  RES_FILE_FAILED = 663,        // recording file could not be created
  RES_GUIDE_NOT_READY = 681,    // channel list not loaded
  RES_GRABBER_FAILED = 682,     // guide grabber did not start
  RES_STOP_FAILED = 701,        // a child did not end (or there was none)
  RES_NO_EVENT = 705,           // no next event / not a guide update
  RES_TUNER_FAILED = 708,       // tuner program did not start
  RES_TUNER_UNCONFIRMED = 764,  // recording: tuner lock not confirmed
};

// "status" values of a schedule event written by the recording code.
enum EventStatus {
  EVENT_RECORDING = 3,
  EVENT_WAITING = 4,
  EVENT_NO_DONGLE = 8,
  EVENT_FILE_FAILED = 9,
  EVENT_TUNER_REFUSED = 10,
  EVENT_DONE = 11,
  EVENT_SHARE_FAILED = 12,
  EVENT_USER_FAILED = 13,
  EVENT_PLAYER_EXIT_3 = 15,
  EVENT_NO_QUOTA = 14,
  EVENT_NO_FOLDER = 16,
  EVENT_PLAYER_EXIT_2 = 17,
  EVENT_PLAYER_EXIT_255 = 18,
  EVENT_PLAYER_EXIT_4 = 21,
  EVENT_FAILED = 99,
};
