// stream_actions: the live-stream and recording-stop actions of the HTTP API
// (broadcast_start, broadcast_stop, broadcast_connect, record_stop).
//
// Which channel is streamed, and how, is not part of the request: it is read
// from the stream settings at the moment of the request.  The handlers only
// judge what they can see from the HTTP thread (the state record, the
// settings, a fresh dongle probe) and leave the work to the main loop through
// the command socket; the main loop has updated the state record by the time
// it answers.
#include <cstring>

#include "daemon/api/action_common.h"
#include "daemon/schedule/readiness.h"
#include "daemon/api/actions.h"
#include "daemon/api/command_client.h"
#include "daemon/core/commands.h"
#include "daemon/core/log.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

#define LOG_UNIT "post_handler"

namespace {

struct StreamKind {
  int command;      // DaemonCommand that starts it
  int slot;         // process slot that shows it running
  const char* name; // for the log line
};

// The kind named by `protocol`: "http..." is the plain transport stream,
// "livehttp..." the segmented live stream ("livehttp" does not begin with
// "http", so both are reachable).  Null for a missing or unknown protocol:
// no command exists for it, so the request is refused instead of guessing.
const StreamKind* KindOf(const char* protocol) {
  static const StreamKind kPlain{CMD_STREAM_START, SLOT_STREAM, "http"};
  static const StreamKind kLive{CMD_LIVEHTTP_START, SLOT_LIVEHTTPSTREAM, "livehttp"};
  if (!protocol) return nullptr;
  if (std::strncmp(protocol, "http", 4) == 0) return &kPlain;
  if (std::strncmp(protocol, "livehttp", 8) == 0) return &kLive;
  return nullptr;
}

// The start step shared by broadcast_start and broadcast_connect, with the
// stream settings already loaded and the dongle already probed.
bool StartStream(Json::Value& reply, const Json::Value& settings, int channelId,
                 const char* protocol, int requestedSid = 0, int requestedFreq = 0) {
  DaemonState& st = State();
  if (channelId <= 0) return true;  // no channel configured: nothing to start

  const StreamKind* kind = KindOf(protocol);
  if (!kind) {
    SetErrno(reply, reply::kBadProtocol);
    return false;
  }
  if (kind->command == CMD_LIVEHTTP_START &&
      !(jsonx::Get(settings, "M3U8URL").isString() && jsonx::Get(settings, "profile").isString() &&
        jsonx::Get(settings, "temppath").isString())) {
    SetErrno(reply, reply::kNoLiveSettings);
    return false;
  }
  if ((st.state & STATE_STREAMING) && st.process_table[kind->slot] > 0) {
    // A running stream of another channel is not the one asked for: the
    // tuner is taken, and saying "it runs" would serve the wrong channel.
    if (requestedSid > 0 && (st.streamed_channel_id != requestedSid ||
                             (requestedFreq != 0 && st.streamed_frequency != requestedFreq))) {
      SetErrno(reply, reply::kTunerBusy);
      return false;
    }
    return true;
  }

  // The HTTP thread answers one request at a time, so no other start can
  // see this channel before it is reset.
  st.requested_channel_id = requestedSid;
  st.requested_frequency = requestedFreq;
  int answer = sendDaemonCommand(kind->command);
  st.requested_channel_id = 0;
  st.requested_frequency = 0;
  if (answer == 0) return true;
  SetErrno(reply, answer);
  LOG("Can't start %s stream", kind->name);
  return false;
}

}  // namespace

bool broadcastStart(Json::Value& reply, const char* protocol, const char* service_id) {
  if (RefusedWhileScanning(reply)) return false;
  Json::Value settings = LoadStreamSettings();
  int requestedSid = 0, requestedFreq = 0;
  if (service_id &&
      (!ParamUniqueId(service_id, &requestedSid, &requestedFreq) || requestedSid <= 0)) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  const Json::Value& channel = jsonx::Get(settings, "channel_id");
  if (requestedSid <= 0 && !channel.isInt()) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  if (RefreshDongleStatus() == DONGLE_NOT_FOUND) {
    SetErrno(reply, reply::kDongleNotFound);
    return false;
  }
  return StartStream(reply, settings, requestedSid > 0 ? requestedSid : channel.asInt(), protocol,
                     requestedSid, requestedFreq);
}

bool broadcastStop(Json::Value& reply) {
  if (!(State().state & STATE_STREAMING)) {
    SetErrno(reply, reply::kNoStream);
    return false;
  }
  if (sendDaemonCommand(CMD_STREAM_STOP) != 0) {
    SetErrno(reply, reply::kStopFailed);
    return false;
  }
  return true;
}

bool recordStop(Json::Value& reply) {
  if (!(State().state & STATE_RECORDING)) {
    SetErrno(reply, reply::kNoRecording);
    return false;
  }
  if (sendDaemonCommand(CMD_RECORD_STOP) != 0) {
    SetErrno(reply, reply::kStopFailed);
    return false;
  }
  return true;
}

bool broadcastConnect(Json::Value& reply, const char* protocol) {
  Json::Value settings = LoadStreamSettings();
  if (RefreshDongleStatus() == DONGLE_NOT_FOUND) {
    SetErrno(reply, reply::kDongleNotFound);
    return false;
  }
  const Json::Value& channel = jsonx::Get(settings, "channel_id");
  if (!channel.isInt()) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  int channelId = channel.asInt();
  if (channelId == -1) return broadcastStop(reply);

  // Refuse an unusable protocol before the stop step: otherwise the running
  // stream would be stopped for a start that cannot happen.
  if (channelId > 0 && !KindOf(protocol)) {
    SetErrno(reply, reply::kBadProtocol);
    return false;
  }
  // The channel on air for the stream: the streamed one, or while nothing
  // streams the tuned one (a recording's).
  const int streamed = State().streamed_channel_id;
  if (channelId != (streamed > 0 ? streamed : static_cast<int>(State().tuned_channel_id))) {
    // The stop step's verdict is ignored on purpose; its "errno" (624 when
    // nothing streamed) stays in the reply beside the start's verdict.
    // A channel of the tuned multiplex keeps the tuner for the start; one
    // known to be of another has the tuner stopped first (SwitchKind).
    if (channelId > 0) {
      const int wanted = jsonx::IntAt(settings, "frequency", 0);
      const int tuned = State().tuned_frequency;
      State().switching = wanted != 0 && tuned != 0 && wanted != tuned ? SWITCH_RETUNE : SWITCH_KEEP_TUNER;
    }
    broadcastStop(reply);
  }
  bool ok = broadcastStart(reply, protocol);
  State().switching = SWITCH_NONE;
  return ok;
}

}  // namespace orvodtv
