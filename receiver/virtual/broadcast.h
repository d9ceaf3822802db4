// broadcast: one multiplex of the virtual adapter on air.
//
// A Broadcaster is the transmitter of one generated multiplex: it interleaves
// the elementary streams of all the multiplex's services (the cached ffmpeg
// loops of streamcache, their own tables dropped) with the service
// information a real transmitter repeats (sections), and hands the packets
// out at the moment they are due.  Tables whose content depends on "now"
// (EIT present/following and schedule, TDT, TOT) are built while playing,
// from the clock seam, so a shifted clock shifts what is on air.
//
// Repetition follows the usual terrestrial practice: PAT and PMTs every
// 100 ms, SDT and EIT present/following every second, NIT every 2 s, TDT and
// TOT every 5 s, the whole EIT schedule every 5 s.  Like a network's
// transmitters, each multiplex also carries the guide of the others (EIT
// other: present/following every 2 s, the whole schedule every 10 s) and
// lists them all in its NIT, so that a receiver can place them.  The other
// multiplexes' guide is laid out only for a receiver that asks for table
// PIDs alone (a guide update, a scan): a viewer's player never reads it,
// and a dense pattern takes seconds of the CPU the player needs.  The guide's events and
// schedule sections are laid out by a worker thread (hourly; a dense pattern
// takes a second or more), so building them never holds up the packets: the
// EIT goes on air once the first layout is ready.  A receiver that asks only
// for table PIDs gets time compressed (kTableOnlySpeedup): a scan or a guide
// update does not wait for video it never looks at.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "receiver/virtual/adapter.h"
#include "receiver/virtual/sections.h"

namespace vdvb {

// How much faster than real time a table-only receiver is served.
constexpr int kTableOnlySpeedup = 50;

// The description of a multiplex in its tables: ids, PIDs, names, numbers.
SiMultiplex DescribeMultiplex(const Adapter& a, const Multiplex& m);

// The events a service broadcasts around `now`: from yesterday's local
// midnight to the local midnight seven days after today's, the pattern laid
// out as the guide lays it (same titles, texts and durations).
std::vector<SiEvent> ServiceEvents(const Adapter& a, const Service& s, time_t now);

class Broadcaster {
 public:
  // Loads the multiplex's cached streams (generating missing ones first).
  // Null with a message when a stream cannot be had.
  static std::unique_ptr<Broadcaster> Open(const Adapter& a, const Multiplex& m, std::string* err);
  ~Broadcaster();

  // Only these PIDs from now on; empty: all.  Asking for no elementary
  // stream PID switches to compressed time.
  void SetPids(const std::vector<uint16_t>& pids);

  // Up to `max` packets into `buf`, waiting at most `timeout` for the first
  // one to be due.  Returns the count, 0 when none came in time.
  size_t Read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout);

 private:
  struct Track;
  struct Carousel;
  // The guide as laid out for one hour of the clock.
  struct Guide {
    time_t hour = -1;
    std::vector<std::vector<SiEvent>> events;  // per service, in start order
    std::vector<Section> schedule;             // every service's schedule sections
  };
  struct Pending {
    int64_t due;
    uint8_t pkt[188];
  };

  Broadcaster() = default;
  int64_t StreamNow() const;
  void Rebase(int speed);
  void SeekTracks(int64_t t);
  // Queues the next due item: a table's packets or one elementary packet.
  void ProduceNext();
  void EmitTable(Carousel& c, int64_t due);
  bool Wanted(uint16_t pid) const;
  // Starts the guide's worker once the EIT is asked for.
  void StartGuideWorker();
  std::shared_ptr<const Guide> Ready();
  std::shared_ptr<const Guide> OtherReady();
  bool OtherOnAir();
  // Lays out the guide of `services` of `muxes` for the hour of `now`.
  std::shared_ptr<Guide> Layout(const std::vector<const Service*>& services,
                                const std::vector<const SiMultiplex*>& muxes, time_t now, bool other);
  // The worker: lays the guide out again whenever the clock's hour changed.
  void Prepare();

  Adapter adapter_;
  Multiplex mux_;
  SiMultiplex si_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::atomic<bool> stopping_{false};  // quit_, readable without mu_
  std::shared_ptr<const Guide> ready_;  // under mu_
  std::thread worker_;
  std::shared_ptr<const Guide> on_air_;  // the schedule round being sent
  size_t schedule_pos_ = 0;
  // The network's other generated multiplexes and their services, in
  // definition order, for EIT other.
  std::vector<SiMultiplex> other_si_;
  std::vector<const Service*> other_services_;
  std::vector<const SiMultiplex*> other_mux_of_;  // per other service
  std::atomic<bool> tables_only_{false};
  std::shared_ptr<const Guide> other_ready_;  // under mu_
  std::shared_ptr<const Guide> other_on_air_;
  size_t other_pos_ = 0;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::vector<Carousel> carousels_;
  uint8_t cc_[8192] = {};
  std::set<uint16_t> pids_;  // empty: all
  bool es_on_ = true;
  int speed_ = 1;
  int64_t base_t_ = 0;
  std::chrono::steady_clock::time_point base_wall_;
  std::deque<Pending> out_;
};

}  // namespace vdvb
