// guide_update_actions: the guide update as a person sees it - whether it
// runs, when it runs next, how many of the listed channels have a guide
// (guide_state), and "update the guide now" (guide_update).
//
// There is one way a guide update starts: its entry in the schedule list
// comes due and the main loop fires it.  guide_update brings that entry
// forward to now and tells the main loop, which then plans it like any due
// entry (it runs once the daemon is idle); nothing here starts the grabber.
#include <sys/stat.h>

#include "daemon/api/action_common.h"
#include "daemon/api/actions.h"
#include "daemon/api/command_client.h"
#include "daemon/core/commands.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/guide_path.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

bool guideState(Json::Value& reply) {
  DaemonState& st = State();
  reply["updating"] = (st.state & STATE_UPDATING) != 0;
  DtvData data;
  reply["next_update"] = Json::Int64(data.nextUpdateTime());
  // The grabber writes one file per channel as each multiplex is done, so
  // the count of the list's channels that have a guide file is the
  // update's progress while it runs; the newest file says how fresh it is.
  int channels = 0, guides = 0;
  int64_t newest = 0;
  if (!(st.state & STATE_SCANNING) && data.loadChannels(paths::ChannelsFile())) {
    for (Json::ArrayIndex i = 0, n = jsonx::Size(data.channels); i < n; ++i) {
      const Json::Value& ch = data.channels[i];
      const Json::Value& id = jsonx::Get(ch, "id");
      const Json::Value& frequency = jsonx::Get(ch, "frequency");
      if (!id.isInt() || !frequency.isInt()) continue;
      ++channels;
      struct stat sb;
      if (stat(GuideFilePath(id.asInt(), frequency.asInt()).c_str(), &sb) != 0) continue;
      ++guides;
      if (sb.st_mtime > newest) newest = sb.st_mtime;
    }
  }
  reply["channels"] = channels;
  reply["guides"] = guides;
  reply["guide_time"] = Json::Int64(newest);
  return true;
}

bool guideUpdate(Json::Value& reply) {
  if (RefusedWhileScanning(reply)) return false;
  if (State().state & STATE_UPDATING) {
    reply["updating"] = true;  // the one that runs is the update asked for
    return true;
  }
  DtvData data;
  if (!data.loadChannels(paths::ChannelsFile())) {
    SetErrno(reply, reply::kGuideNotReady);
    return false;
  }
  if (!data.makeUpdateDue()) {
    SetErrno(reply, reply::kSaveFailed);
    return false;
  }
  // The main loop re-plans; its answer to a schedule change is always 0,
  // and a failed exchange still leaves the entry due for its next round.
  sendDaemonCommand(CMD_SCHEDULE_CHANGED);
  reply["updating"] = false;
  return true;
}

}  // namespace orvodtv
