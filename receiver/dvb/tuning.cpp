// tuning: libdvbv5's file reader and the name/value tables.
#include "receiver/dvb/tuning.h"

#include <linux/dvb/frontend.h>

#include <cstdlib>

extern "C" {
#include <libdvbv5/dvb-file.h>
#include <libdvbv5/dvb-v5-std.h>
}

namespace dvb {

namespace {

// Pairs a frontend constant's spelling with its value, so one table serves both ways: kernel value
// to text when reading a file, text to kernel value when tuning.
struct Name {
  const char* name;
  uint32_t value;
};

// Stringizes the constant itself, so each entry's name is exactly the identifier of the frontend
// header, e.g. {"QAM_64", QAM_64}.
#define N(x) {#x, x}
const Name kInversion[] = {N(INVERSION_OFF), N(INVERSION_ON), N(INVERSION_AUTO)};
const Name kFec[] = {N(FEC_NONE), N(FEC_1_2), N(FEC_2_3), N(FEC_3_4), N(FEC_4_5), N(FEC_5_6),
                     N(FEC_6_7),  N(FEC_7_8), N(FEC_8_9), N(FEC_AUTO), N(FEC_3_5), N(FEC_9_10),
                     N(FEC_2_5)};
const Name kModulation[] = {N(QPSK), N(QAM_16), N(QAM_32), N(QAM_64), N(QAM_128), N(QAM_256),
                            N(QAM_AUTO)};
const Name kTransmission[] = {N(TRANSMISSION_MODE_2K), N(TRANSMISSION_MODE_8K),
                              N(TRANSMISSION_MODE_AUTO), N(TRANSMISSION_MODE_4K),
                              N(TRANSMISSION_MODE_1K), N(TRANSMISSION_MODE_16K),
                              N(TRANSMISSION_MODE_32K)};
const Name kGuard[] = {N(GUARD_INTERVAL_1_32), N(GUARD_INTERVAL_1_16), N(GUARD_INTERVAL_1_8),
                       N(GUARD_INTERVAL_1_4), N(GUARD_INTERVAL_AUTO), N(GUARD_INTERVAL_1_128),
                       N(GUARD_INTERVAL_19_128), N(GUARD_INTERVAL_19_256)};
const Name kHierarchy[] = {N(HIERARCHY_NONE), N(HIERARCHY_1), N(HIERARCHY_2), N(HIERARCHY_4),
                           N(HIERARCHY_AUTO)};
#undef N

// Linear search for the first entry with the value; a value the table lacks gives the fallback, so
// an inversion outside kInversion reads as "INVERSION_AUTO".
template <size_t K>
const char* NameOf(const Name (&t)[K], uint32_t v, const char* fallback) {
  for (const Name& n : t)
    if (n.value == v) return n.name;
  return fallback;
}

// Exact, case-sensitive match on the name; *v is written only on success.
template <size_t K>
bool ValueOf(const Name (&t)[K], const std::string& name, uint32_t* v) {
  for (const Name& n : t)
    if (name == n.name) {
      *v = n.value;
      return true;
    }
  return false;
}

// Keeps a name only when the table knows it: "QAM_64" stays, "qam64" or an empty field becomes the
// fallback.
template <size_t K>
std::string Known(const Name (&t)[K], const std::string& s, const char* fallback) {
  uint32_t v;
  return ValueOf(t, s, &v) ? s : fallback;
}

// Returns false only for a null file. Entries that cannot be tuned (another delivery system, no
// frequency or frequency 0) are skipped, and a property the entry lacks leaves the TuneParams
// default in place.
bool FromFile(dvb_file* f, std::vector<TuneParams>* out) {
  if (!f) return false;
  for (dvb_entry* e = f->first_entry; e; e = e->next) {
    uint32_t v = 0;
    TuneParams p;
    uint32_t sys = SYS_DVBT;
    // sys starts as DVB-T, so an entry without a delivery system property counts as DVB-T; it is
    // skipped only when the property is present and names neither DVB-T nor DVB-T2.
    if (dvb_retrieve_entry_prop(e, DTV_DELIVERY_SYSTEM, &sys) == 0 && sys != SYS_DVBT &&
        sys != SYS_DVBT2)
      continue;
    p.delivery = sys == SYS_DVBT2 ? DeliverySystem::kDvbT2 : DeliverySystem::kDvbT;
    if (dvb_retrieve_entry_prop(e, DTV_FREQUENCY, &v) != 0 || v == 0) continue;
    p.frequency = v;
    if (dvb_retrieve_entry_prop(e, DTV_BANDWIDTH_HZ, &v) == 0) p.bandwidth = v;
    if (dvb_retrieve_entry_prop(e, DTV_INVERSION, &v) == 0)
      p.inversion = NameOf(kInversion, v, "INVERSION_AUTO");
    if (dvb_retrieve_entry_prop(e, DTV_CODE_RATE_HP, &v) == 0) p.fec_hp = NameOf(kFec, v, "FEC_AUTO");
    if (dvb_retrieve_entry_prop(e, DTV_CODE_RATE_LP, &v) == 0) p.fec_lp = NameOf(kFec, v, "FEC_AUTO");
    if (dvb_retrieve_entry_prop(e, DTV_MODULATION, &v) == 0)
      p.modulation = NameOf(kModulation, v, "QAM_AUTO");
    if (dvb_retrieve_entry_prop(e, DTV_TRANSMISSION_MODE, &v) == 0)
      p.transmission = NameOf(kTransmission, v, "TRANSMISSION_MODE_AUTO");
    if (dvb_retrieve_entry_prop(e, DTV_GUARD_INTERVAL, &v) == 0)
      p.guard = NameOf(kGuard, v, "GUARD_INTERVAL_AUTO");
    if (dvb_retrieve_entry_prop(e, DTV_HIERARCHY, &v) == 0)
      p.hierarchy = NameOf(kHierarchy, v, "HIERARCHY_AUTO");
    // A stream id on a DVB-T entry is ignored, so plp_id keeps its default there.
    if (dvb_retrieve_entry_prop(e, DTV_STREAM_ID, &v) == 0 && p.delivery == DeliverySystem::kDvbT2)
      p.plp_id = static_cast<int>(v);
    out->push_back(p);
  }
  return true;
}

}  // namespace

// A true result with an empty list means a file was read but none of its entries is usable
// DVB-T/T2.
bool ReadTuningFile(const std::string& path, std::vector<TuneParams>* out, std::string* err) {
  out->clear();
  // libdvbv5 reports what it dislikes on stderr; a file in the other format
  // is expected to be disliked once.
  dvb_file* f = dvb_read_file_format(path.c_str(), SYS_DVBT, FILE_DVBV5);
  bool ok = FromFile(f, out);
  if (f) dvb_file_free(f);
  // The channel format is tried only when the DVB v5 reading yielded no entries, so a file giving
  // entries in both formats is read once.
  if (out->empty()) {
    f = dvb_read_file_format(path.c_str(), SYS_DVBT, FILE_CHANNEL);
    // Either reading that produced a file makes the result true.
    ok = FromFile(f, out) || ok;
    if (f) dvb_file_free(f);
  }
  if (!ok && err) *err = "cannot read tuning file " + path;
  return ok;
}

std::string BandwidthField(long long hz) { return chanlist::BandwidthName(hz); }

// The tuning fields alone, without title, frequency or PIDs, in a fixed order: inversion,
// bandwidth, HP rate, LP rate, modulation, transmission mode, guard interval, hierarchy.
std::vector<std::string> ChannelFields(const TuneParams& p) {
  return {p.inversion, BandwidthField(p.bandwidth), p.fec_hp, p.fec_lp,
          p.modulation, p.transmission, p.guard, p.hierarchy};
}

TuneParams ParamsFromLine(const chanlist::ChannelLine& c) {
  TuneParams p;
  p.frequency = c.frequency;
  // A line without tuning fields gives only its frequency; every other field keeps its TuneParams
  // default.
  if (!c.tuned) return p;
  p.inversion = Known(kInversion, c.inversion, "INVERSION_AUTO");
  p.bandwidth = chanlist::BandwidthHz(c.bandwidth);
  p.fec_hp = Known(kFec, c.fec_hp, "FEC_AUTO");
  p.fec_lp = Known(kFec, c.fec_lp, "FEC_AUTO");
  p.modulation = Known(kModulation, c.modulation, "QAM_AUTO");
  p.transmission = Known(kTransmission, c.transmission, "TRANSMISSION_MODE_AUTO");
  p.guard = Known(kGuard, c.guard, "GUARD_INTERVAL_AUTO");
  p.hierarchy = Known(kHierarchy, c.hierarchy, "HIERARCHY_AUTO");
  // Delivery and PLP are set only for T2 lines; a DVB-T line keeps the default delivery.
  if (c.t2) {
    p.delivery = DeliverySystem::kDvbT2;
    p.plp_id = c.stream_id;
  }
  return p;
}

// Rejoins the split fields with ':' and parses them as one channel line. On failure the second
// field is taken as the frequency, and atoll gives 0 when it is not a number.
TuneParams ParamsFromChannelFields(const std::vector<std::string>& f) {
  std::string line;
  for (size_t i = 0; i < f.size(); ++i) line += (i ? ":" : "") + f[i];
  chanlist::ChannelLine c;
  if (!chanlist::Parse(line, &c)) {
    TuneParams p;
    if (f.size() > 1) p.frequency = std::atoll(f[1].c_str());
    return p;
  }
  return ParamsFromLine(c);
}

// Inverse of ParamsFromLine: the line is always marked tuned, and stream_id is -1 unless the
// parameters are DVB-T2.
chanlist::ChannelLine LineFor(const TuneParams& t, const std::string& title, int vpid, int apid,
                              int service_id) {
  chanlist::ChannelLine c;
  c.title = title;
  c.frequency = t.frequency;
  c.tuned = true;
  c.inversion = t.inversion;
  c.bandwidth = BandwidthField(t.bandwidth);
  c.fec_hp = t.fec_hp;
  c.fec_lp = t.fec_lp;
  c.modulation = t.modulation;
  c.transmission = t.transmission;
  c.guard = t.guard;
  c.hierarchy = t.hierarchy;
  c.t2 = t.delivery == DeliverySystem::kDvbT2;
  c.stream_id = c.t2 ? t.plp_id : -1;
  c.vpid = vpid;
  c.apid = apid;
  c.service_id = service_id;
  return c;
}

// A bandwidth of 0 means unknown. It is then guessed from the band: 177500000 Hz gives 7000000 and
// 514000000 Hz gives 8000000.
long long TuningBandwidth(const TuneParams& p) {
  if (p.bandwidth > 0) return p.bandwidth;
  // Band III (174-230 MHz) uses a 7 MHz raster in Europe and Australia;
  // bands IV and V are 8 MHz wide everywhere DVB-T/T2 is on air in Europe.
  return p.frequency < 300000000 ? 7000000 : 8000000;
}

// Every name is checked before anything is pushed, so props is left empty whenever false is
// returned.
bool KernelProperties(const TuneParams& p, std::vector<std::pair<uint32_t, uint32_t>>* props,
                      std::string* err) {
  props->clear();
  uint32_t inv, hp, lp, mod, tm, gi, hi;
  if (!ValueOf(kInversion, p.inversion, &inv) || !ValueOf(kFec, p.fec_hp, &hp) ||
      !ValueOf(kFec, p.fec_lp, &lp) || !ValueOf(kModulation, p.modulation, &mod) ||
      !ValueOf(kTransmission, p.transmission, &tm) || !ValueOf(kGuard, p.guard, &gi) ||
      !ValueOf(kHierarchy, p.hierarchy, &hi)) {
    if (err) *err = "tuning parameter without a kernel value";
    return false;
  }
  // The frequency must fit DTV_FREQUENCY's 32 bits; a bandwidth of 0 passes and is replaced by
  // TuningBandwidth's guess below.
  if (p.frequency <= 0 || p.frequency > 0xFFFFFFFFLL || p.bandwidth < 0) {
    if (err) *err = "frequency or bandwidth out of range";
    return false;
  }
  bool t2 = p.delivery == DeliverySystem::kDvbT2;
  // The delivery system comes first, before the parameters that depend on it.
  props->push_back({DTV_DELIVERY_SYSTEM, t2 ? SYS_DVBT2 : SYS_DVBT});
  props->push_back({DTV_FREQUENCY, static_cast<uint32_t>(p.frequency)});
  props->push_back({DTV_BANDWIDTH_HZ, static_cast<uint32_t>(TuningBandwidth(p))});
  props->push_back({DTV_INVERSION, inv});
  props->push_back({DTV_CODE_RATE_HP, hp});
  props->push_back({DTV_CODE_RATE_LP, lp});
  props->push_back({DTV_MODULATION, mod});
  props->push_back({DTV_TRANSMISSION_MODE, tm});
  props->push_back({DTV_GUARD_INTERVAL, gi});
  props->push_back({DTV_HIERARCHY, hi});
  // All ones asks a DVB-T2 demodulator for the first PLP it finds.
  if (t2) props->push_back({DTV_STREAM_ID, p.plp_id < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(p.plp_id)});
  return true;
}

}  // namespace dvb
