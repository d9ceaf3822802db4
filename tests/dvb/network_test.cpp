// What the NIT tells of each multiplex: delivery system, frequencies and
// logical channel numbers, from sections built by hand with the standard's
// descriptor layouts (0x5A, 0x62, 0x7F/0x04, 0x83, 0x87, 0x88) and from the
// real French and Czech captures.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dvb_support.h"
#include "receiver/dvb/tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

Bytes Descriptor(int tag, const Bytes& body) {
  Bytes d{static_cast<uint8_t>(tag), static_cast<uint8_t>(body.size())};
  Append(&d, body);
  return d;
}

Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// service_id, visible_service_flag set, 10-bit number.
Bytes NumberEntry(int sid, int lcn) {
  return {static_cast<uint8_t>(sid >> 8), static_cast<uint8_t>(sid), static_cast<uint8_t>(0xFC | (lcn >> 8)),
          static_cast<uint8_t>(lcn)};
}

// A NIT actual of network 0x3001 with one transport stream (ts 5, onid
// 0x2000) carrying `descriptors`.
Bytes Nit(const Bytes& descriptors) {
  Bytes b{0xF0, 0x00};  // no network descriptors
  Bytes ts{0x00, 0x05, 0x20, 0x00};
  ts.push_back(static_cast<uint8_t>(0xF0 | (descriptors.size() >> 8)));
  ts.push_back(static_cast<uint8_t>(descriptors.size()));
  Append(&ts, descriptors);
  b.push_back(static_cast<uint8_t>(0xF0 | (ts.size() >> 8)));
  b.push_back(static_cast<uint8_t>(ts.size()));
  Append(&b, ts);
  return dvbt::Section(0x40, 0x3001, 1, 0, 0, b);
}

dvb::TransportInfo Read(const Bytes& descriptors) {
  dvb::TableReader r;
  int cc = 0;
  Bytes ts = dvbt::Packetize(0x10, Nit(descriptors), &cc);
  r.FeedPackets(ts.data(), ts.size() / 188);
  EXPECT_TRUE(r.NitComplete());
  dvb::NetworkInfo n = r.Network();
  return n.streams.size() == 1 ? n.streams[0] : dvb::TransportInfo{};
}

TEST(DvbNetwork, DeliveryDescriptorsAndFrequencies) {
  // T2, tfs_flag 0: SISO, 8 MHz (0), guard 1/8, 32K, two cells at 522 and
  // 546 MHz, the first with a transposer subcell (not a frequency to tune).
  Bytes t2{0x04, 0x01, 0x00, 0x01, 0x00, (2 << 5) | (5 << 2) | 0x02};
  Append(&t2, {0x00, 0x01});
  Append(&t2, Be32(52200000));
  Append(&t2, {0x05, 0x01});
  Append(&t2, Be32(61000000));
  Append(&t2, {0x00, 0x02});
  Append(&t2, Be32(54600000));
  Append(&t2, {0x00});
  // T2, tfs_flag 1: 7 MHz (1); one cell whose frequency loop holds two.
  Bytes tfs{0x04, 0x00, 0x00, 0x02, 1 << 2, 0x01, 0x00, 0x07, 0x08};
  Append(&tfs, Be32(17750000));
  Append(&tfs, Be32(19150000));
  Append(&tfs, {0x00});
  // T2 with only plp_id and system id.
  Bytes t2_short{0x04, 0x03, 0x00, 0x01};
  // Another extension descriptor (0x7F with tag extension 0x05) is no delivery.
  Bytes other_ext{0x05, 0x00, 0x00};
  // Terrestrial delivery at 490 MHz, 8 MHz, then a frequency list
  // (coding type 3, terrestrial) naming it again and 498 MHz.
  Bytes terr = Be32(49000000);
  Append(&terr, {0x1F, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF});
  Bytes list{0xFF};
  Append(&list, Be32(49000000));
  Append(&list, Be32(49800000));
  // A list of cable frequencies (coding type 2) is not ours.
  Bytes cable{0xFE};
  Append(&cable, Be32(0x03460000));
  // Terrestrial delivery without frequency (all ones) and a frequency list.
  Bytes unknown = Be32(0xFFFFFFFF);
  Append(&unknown, {0x1F, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF});

  struct Case {
    const char* what;
    Bytes descriptors;
    int system;
    int plp;
    long long frequency, bandwidth;
    std::vector<long long> frequencies;
  };
  const Case cases[] = {
      {"T2 with two cells", Descriptor(0x7F, t2), 2, 1, 522000000, 8000000, {522000000, 546000000}},
      {"T2 with a TFS frequency loop", Descriptor(0x7F, tfs), 2, 0, 177500000, 7000000,
       {177500000, 191500000}},
      {"T2 without cells", Descriptor(0x7F, t2_short), 2, 3, 0, 0, {}},
      {"other extension", Descriptor(0x7F, other_ext), 0, -1, 0, 0, {}},
      {"terrestrial and frequency list", [&] {
         Bytes d = Descriptor(0x5A, terr);
         Append(&d, Descriptor(0x62, list));
         return d;
       }(), 1, -1, 490000000, 8000000, {490000000, 498000000}},
      {"cable frequency list", Descriptor(0x62, cable), 0, -1, 0, 0, {}},
      {"frequency only in the list", [&] {
         Bytes d = Descriptor(0x5A, unknown);
         Append(&d, Descriptor(0x62, list));
         return d;
       }(), 1, -1, 490000000, 8000000, {490000000, 498000000}},
  };
  for (const Case& c : cases) {
    dvb::TransportInfo t = Read(c.descriptors);
    EXPECT_EQ(t.ts_id, 5) << c.what;
    EXPECT_EQ(t.delivery_system, c.system) << c.what;
    EXPECT_EQ(t.plp_id, c.plp) << c.what;
    EXPECT_EQ(t.frequency, c.frequency) << c.what;
    EXPECT_EQ(t.bandwidth, c.bandwidth) << c.what;
    EXPECT_EQ(t.frequencies, c.frequencies) << c.what;
  }
}

TEST(DvbNetwork, ChannelNumbersAndTheirVariants) {
  Bytes v1;
  Append(&v1, NumberEntry(0x0101, 1));
  Append(&v1, NumberEntry(0x0102, 2));
  Append(&v1, NumberEntry(0x0103, 0));  // 0: no number given
  Bytes hd;  // HD simulcast numbers take the place of the SD ones
  Append(&hd, NumberEntry(0x0104, 1));
  // Channel list descriptor, second version: two regional lists, the first wins.
  auto list = [](int id, const std::string& name, const std::vector<std::pair<int, int>>& entries) {
    Bytes b{static_cast<uint8_t>(id), static_cast<uint8_t>(name.size())};
    for (char c : name + "FIN") b.push_back(static_cast<uint8_t>(c));  // name, country code
    Bytes e;
    for (auto& x : entries) Append(&e, NumberEntry(x.first, x.second));
    b.push_back(static_cast<uint8_t>(e.size()));
    Append(&b, e);
    return b;
  };
  Bytes v2 = list(1, "Uusimaa", {{0x0101, 5}, {0x0105, 900}});
  Append(&v2, list(2, "Lappi", {{0x0101, 7}}));

  struct Case {
    const char* what;
    Bytes descriptors;
    std::map<int, int> lcn;
  };
  const Case cases[] = {
      {"0x83", Descriptor(0x83, v1), {{0x0101, 1}, {0x0102, 2}}},
      {"0x83 then HD simulcast 0x88", [&] {
         Bytes d = Descriptor(0x83, v1);
         Append(&d, Descriptor(0x88, hd));
         return d;
       }(), {{0x0101, 1}, {0x0102, 2}, {0x0104, 1}}},
      {"0x87's first list over 0x83", [&] {
         Bytes d = Descriptor(0x83, v1);
         Append(&d, Descriptor(0x87, v2));
         return d;
       }(), {{0x0101, 5}, {0x0102, 2}, {0x0105, 900}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.descriptors).lcn, c.lcn) << c.what;
}

TEST(DvbNetwork, FrenchChannelNumbersAndCzechT2) {
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found";
  dvb::TableReader fr;
  std::string nit = dvbt::ReadAll(dvbt::Sample("fr-tnt-nit-lcn-snippet-2018.ts"));
  fr.FeedPackets(reinterpret_cast<const uint8_t*>(nit.data()), nit.size() / 188);
  ASSERT_TRUE(fr.NitComplete());
  std::map<int, int> lcn;
  for (const dvb::TransportInfo& t : fr.Network().streams) lcn.insert(t.lcn.begin(), t.lcn.end());
  // The French numbering everybody knows, by the services' published ids:
  // TF1 1, France 2 2, Canal+ 4, France 5 5, M6 6, Arte 7, C8 8, W9 9, TMC 10.
  const std::map<int, int> known = {{1537, 1}, {257, 2}, {769, 4},  {1045, 5}, {1025, 6},
                                    {1031, 7}, {513, 8}, {1026, 9}, {1542, 10}};
  for (const auto& k : known) EXPECT_EQ(lcn[k.first], k.second) << "service " << k.first;

  // The Czech T2 multiplex announces itself only by its T2 delivery
  // descriptor: PLP 0 of an 8 MHz channel, no cell frequencies.
  dvb::TableReader cz;
  std::string ts = dvbt::ReadAll(dvbt::Sample("cz-dvbt2-ct-mux21-eit-2022.ts"));
  cz.FeedPackets(reinterpret_cast<const uint8_t*>(ts.data()), ts.size() / 188);
  ASSERT_TRUE(cz.NitComplete());
  dvb::NetworkInfo n = cz.Network();
  ASSERT_EQ(n.streams.size(), 1u);
  EXPECT_EQ(n.streams[0].ts_id, 8465);
  EXPECT_EQ(n.streams[0].delivery_system, 2);
  EXPECT_EQ(n.streams[0].plp_id, 0);
  EXPECT_EQ(n.streams[0].bandwidth, 8000000);
  EXPECT_EQ(n.streams[0].frequency, 0);
}

}  // namespace
