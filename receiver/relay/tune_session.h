// tune_session: the tuner program's work on a frontend - tune, find the
// first service, serve it, and serve further services of the same
// multiplex when the daemon asks.
//
// One frontend delivers one multiplex, and every service in it is there
// for the taking: a recording of one channel and a viewer of another need
// one tuner, not two.  The session reads the multiplex once and cuts each
// served service out of it with a ServiceFilter of its own; the frontend
// is told the union of their PIDs (on a stick only those cross USB).  Each
// service has its own listening socket at its service id's port, opened
// only once its PMT has come, so a listening socket always means "serving".
//
// The daemon's requests come as text lines on a control descriptor:
//   serve <sid>   answered "serving <sid>" once that port listens, or
//                 "refused <sid> <why>" (not in this multiplex's PAT, no
//                 PMT in time, port taken)
//   drop <sid>    stops serving an added service; answered "dropped <sid>"
//                 (the first service stays: it is what the tuner was
//                 started for)
// Anything else is answered "error <line>".  The control descriptor's end
// leaves the session serving what it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receiver/dvb/frontend.h"

namespace relay {

struct TuneDeadlines {
  std::chrono::milliseconds lock{3000};
  std::chrono::milliseconds lock_t2{5000};
  // A PAT comes every 100 ms on air; a capture may need a whole pass for
  // the PMT of its service.
  std::chrono::milliseconds pat{3000};
  std::chrono::milliseconds pmt{5000};
};

enum class TuneOutcome {
  kServing,      // the first service listens
  kStopped,      // a stop came before it could serve
  kNoLock,       // no signal lock within the deadline
  kDeviceError,  // the frontend could not be tuned or failed while read
  kNoPat,        // locked, but no PAT within its deadline
  kNotListed,    // the PAT does not list the service
  kNoPmt,        // listed, but no PMT within its deadline
  kNoPort,       // the service's port could not be had
};

class TuneSession {
 public:
  // `address`: where the services listen (dotted IPv4).  `stop` is asked
  // between reads; it must be cheap.
  TuneSession(dvb::Frontend* fe, std::string address, std::function<bool()> stop,
              TuneDeadlines deadlines = TuneDeadlines());
  ~TuneSession();
  TuneSession(const TuneSession&) = delete;
  TuneSession& operator=(const TuneSession&) = delete;

  // Tunes and readies `service_id` up to its listening socket.  `err` says
  // what failed, for the program's message.
  TuneOutcome Start(const dvb::TuneParams& params, uint16_t service_id, std::string* err);

  // Serves until `stop` says so; `control_fd` (-1: none) carries the
  // daemon's requests.  False with `err` when the frontend failed.
  bool Run(int control_fd, std::string* err);

  // For a reader that holds no stop: the services served now, first first.
  std::vector<uint16_t> Served() const;
  // A reader more than this many bytes behind is dropped.
  void SetBacklogLimit(size_t bytes) { backlog_limit_ = bytes; }

 private:
  struct Service;
  bool Pump(std::chrono::milliseconds wait, std::string* err);
  void UpdatePids();
  void Control();
  void Answer(const std::string& line);
  void Settle();

  dvb::Frontend* fe_;
  std::string address_;
  std::function<bool()> stop_;
  TuneDeadlines deadlines_;
  size_t backlog_limit_ = 4u << 20;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<uint16_t> pids_;  // as last given to the frontend
  int control_fd_ = -1;
  std::string control_in_;
  std::vector<uint8_t> buf_;
};

}  // namespace relay
