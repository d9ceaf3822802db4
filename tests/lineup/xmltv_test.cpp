// The XMLTV guide's <category> elements from the guide files' content
// descriptor bytes, named as the DVB service-information standard's table
// of content nibbles names them, and the document still valid for XMLTV's
// own validator.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "lineup/catalog.h"
#include "lineup/xmltv.h"
#include "tests/support/harness.h"

namespace {

const char kList[] =
    "Orvo One:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:TRANSMISSION_MODE_8K:"
    "GUARD_INTERVAL_1_8:HIERARCHY_NONE:256:257:1101\n";

// The categories of each programme, in document order.
std::vector<std::vector<std::string>> Categories(const std::string& xml) {
  std::vector<std::vector<std::string>> out;
  std::regex programme("<programme[^>]*>([\\s\\S]*?)</programme>");
  std::regex category("<category lang=\"en\">([^<]*)</category>");
  for (auto p = std::sregex_iterator(xml.begin(), xml.end(), programme); p != std::sregex_iterator(); ++p) {
    std::vector<std::string> names;
    std::string body = (*p)[1];
    for (auto c = std::sregex_iterator(body.begin(), body.end(), category); c != std::sregex_iterator(); ++c)
      names.push_back((*c)[1]);
    out.push_back(names);
  }
  return out;
}

TEST(XmltvCategories, ContentNibblesBecomeTheStandardsGenreNames) {
  // "content" as the grabber keeps it: the descriptor's nibble bytes, level
  // 1 high.  Expected words: the standard's table (movie/drama, news/current
  // affairs, …), plus the plain word media centres sort by for the four
  // groups they know.
  const struct {
    const char* content;  // JSON, or "" for no member
    std::vector<std::string> names;
  } cases[] = {
      {"[16]", {"Movie/Drama", "Movie"}},                                          // 0x10 general
      {"[20]", {"Movie/Drama", "Comedy", "Movie"}},                                // 0x14
      {"[35]", {"News/Current affairs", "Documentary", "News"}},                   // 0x23
      {"[67]", {"Sports", "Football/Soccer"}},                                     // 0x43
      {"[85]", {"Children's/Youth programmes", "Cartoons/Puppets", "Children"}},   // 0x55
      {"[49]", {"Show/Game show", "Game show/Quiz/Contest"}},                      // 0x31
      {"[165]", {"Leisure hobbies", "Cooking"}},                                   // 0xA5
      {"[179, 145]", {"Special characteristics", "Live broadcast",                 // 0xB3, 0x91
                      "Education/Science/Factual topics", "Nature/Animals/Environment"}},
      {"[176]", {"Special characteristics", "Original language"}},                 // 0xB0
      {"[20, 16]", {"Movie/Drama", "Comedy", "Movie"}},                            // no repeats
      {"[159]", {"Education/Science/Factual topics"}},                             // 0x9F: undefined level 2
      {"[0, 192, 255, 15]", {}},                                                   // undefined, reserved, user
      {"[-1, 300, \"x\", null, 1.5]", {}},                                         // not a content byte
      {"\"16\"", {}},                                                              // not a list
      {"", {}},                                                                    // older guide file
  };
  th::TempRoot root;
  const time_t t0 = time(nullptr) / 3600 * 3600;
  std::string events;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    events += std::string(i ? "," : "") + "{\"start_time\":" + std::to_string(t0 + 600 * i) +
              ",\"duration\":600,\"event_name\":\"P" + std::to_string(i) + "\",\"text_name\":\"t\"" +
              (*cases[i].content ? std::string(",\"content\":") + cases[i].content : "") + "}";
  }
  root.write("/guide/epg.1101@506000000", "{\"unique_id\":\"1101@506000000\",\"eventdata\":[" + events + "]}");

  lineup::XmltvWriter writer(lineup::ReadChannels(kList, ""), root.at("/guide"));
  std::string xml;
  for (std::string piece = writer.Next(); !piece.empty(); piece = writer.Next()) xml += piece;
  auto got = Categories(xml);
  ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]) << xml;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].names) << "case " << i << ": " << cases[i].content;

  // XMLTV's validator: <category> belongs after <desc>, with its language.
  root.write("/tmp/guide.xml", xml);
  th::RunResult v = th::Run({"/usr/bin/tv_validate_file", root.at("/tmp/guide.xml")},
                            {{"XMLTV_SUPPLEMENT", "/usr/share/xmltv"}}, std::chrono::milliseconds(120000));
  EXPECT_EQ(v.status, 0) << v.out << xml;
}

// The guide names each channel by the number its line carries, as the
// playlist's tvg-chno does, and lists the channels in that order.
TEST(XmltvChannels, DisplayNamesCarryTheChannelNumbers) {
  const std::string tuning =
      ":INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:";
  const std::string list = "Seven:506000000" + tuning + "VCHANNEL_7:256:257:1101\n" +
                           "Three:522000000" + tuning + "VCHANNEL_3:256:257:1201\n";
  th::TempRoot root;
  const time_t t0 = time(nullptr) / 3600 * 3600;
  for (const char* id : {"1101@506000000", "1201@522000000"})
    root.write(std::string("/guide/epg.") + id,
               std::string("{\"unique_id\":\"") + id + "\",\"eventdata\":[{\"start_time\":" +
                   std::to_string(t0) + ",\"duration\":600,\"event_name\":\"P\",\"text_name\":\"t\"}]}");
  lineup::XmltvWriter writer(lineup::ReadChannels(list, ""), root.at("/guide"));
  std::string xml;
  for (std::string piece = writer.Next(); !piece.empty(); piece = writer.Next()) xml += piece;
  std::regex channel("<channel id=\"([^\"]*)\">\\s*<display-name>([^<]*)</display-name>\\s*"
                     "<display-name>([^<]*)</display-name>");
  std::vector<std::string> got;
  for (auto c = std::sregex_iterator(xml.begin(), xml.end(), channel); c != std::sregex_iterator(); ++c)
    got.push_back(std::string((*c)[1]) + " " + std::string((*c)[2]) + " " + std::string((*c)[3]));
  EXPECT_EQ(got, (std::vector<std::string>{"1201.522000000.orvodtv Three 3", "1101.506000000.orvodtv Seven 7"}))
      << xml;
}

}  // namespace
