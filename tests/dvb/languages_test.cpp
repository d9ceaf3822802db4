// Event texts in several languages and scripts, from EIT and SDT sections
// built by hand with the descriptors' byte layouts of the DVB SI standard
// (short event 0x4D, extended event 0x4E, service 0x48) and its character
// table selectors (0x14: two-byte ISO/IEC 10646; 0x1F: compressed).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dvb_support.h"
#include "receiver/dvb/tables.h"
#include "receiver/dvb/text.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

Bytes Descriptor(int tag, const Bytes& body) {
  Bytes d{static_cast<uint8_t>(tag), static_cast<uint8_t>(body.size())};
  Append(&d, body);
  return d;
}

// This file's accented letters are UTF-8: such a text is sent with the
// UTF-8 selector 0x15, so the expectation needs no table of its own.
std::string Sent(const std::string& s) {
  if (s.empty() || static_cast<uint8_t>(s[0]) < 0x20) return s;
  for (unsigned char c : s)
    if (c >= 0x80) return "\x15" + s;
  return s;
}

Bytes ShortEvent(const std::string& lang, const std::string& name_utf8, const std::string& text_utf8) {
  std::string name = Sent(name_utf8), text = Sent(text_utf8);
  Bytes b = Str(lang);
  b.push_back(static_cast<uint8_t>(name.size()));
  Append(&b, Str(name));
  b.push_back(static_cast<uint8_t>(text.size()));
  Append(&b, Str(text));
  return Descriptor(0x4D, b);
}

Bytes ExtendedEvent(int number, int last, const std::string& lang, const std::string& text_utf8) {
  std::string text = Sent(text_utf8);
  Bytes b{static_cast<uint8_t>(number << 4 | last)};
  Append(&b, Str(lang));
  b.push_back(0);  // no items
  b.push_back(static_cast<uint8_t>(text.size()));
  Append(&b, Str(text));
  return Descriptor(0x4E, b);
}

// An EIT present/following actual section of service 0x0101 with one
// event (id 1, 2026-12-17 20:00 UTC = MJD 0xEFCF, 1 h) carrying `descriptors`.
Bytes EitWithEvent(const Bytes& descriptors) {
  Bytes b{0x00, 0x10, 0x00, 0x01, 0x00, 0x4E};  // ts, onid, segment last, last table
  Bytes ev{0x00, 0x01, 0xEF, 0xCF, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00};
  ev.push_back(static_cast<uint8_t>(0x80 | (descriptors.size() >> 8)));  // running
  ev.push_back(static_cast<uint8_t>(descriptors.size()));
  Append(&ev, descriptors);
  Append(&b, ev);
  return dvbt::Section(0x4E, 0x0101, 1, 0, 0, b);
}

dvb::TableReader* Feed(dvb::TableReader* r, int pid, const Bytes& section) {
  int cc = 0;
  Bytes ts = dvbt::Packetize(pid, section, &cc);
  r->FeedPackets(ts.data(), ts.size() / 188);
  return r;
}

TEST(DvbLanguages, TwoLanguageEventFollowsTheSetting) {
  // Finnish first, then Swedish, as Finnish transmitters send them; the
  // extended texts likewise.
  Bytes two;
  Append(&two, ShortEvent("fin", "Uutiset", "Päivän uutiset"));
  Append(&two, ShortEvent("swe", "Nyheter", "Dagens nyheter"));
  Append(&two, ExtendedEvent(0, 0, "fin", "Pitkä kuvaus"));
  Append(&two, ExtendedEvent(0, 0, "swe", "Lång beskrivning"));
  // Welsh and English: the broadcaster spells Welsh by its bibliographic code.
  Bytes welsh;
  Append(&welsh, ShortEvent("eng", "News", "Today"));
  Append(&welsh, ShortEvent("WEL", "Newyddion", "Heddiw"));
  struct Case {
    const char* what;
    const Bytes* descriptors;
    std::string language;
    std::string name, short_text, extended;
  };
  const Case cases[] = {
      {"no setting: the first sent", &two, "", "Uutiset", "Päivän uutiset", "Pitkä kuvaus"},
      {"Swedish chosen", &two, "swe", "Nyheter", "Dagens nyheter", "Lång beskrivning"},
      {"upper case setting", &two, "SWE", "Nyheter", "Dagens nyheter", "Lång beskrivning"},
      {"a language not sent: the first", &two, "eng", "Uutiset", "Päivän uutiset", "Pitkä kuvaus"},
      {"terminology code meets the bibliographic one", &welsh, "cym", "Newyddion", "Heddiw", ""},
      {"bibliographic setting, same language", &welsh, "wel", "Newyddion", "Heddiw", ""},
  };
  for (const Case& c : cases) {
    dvb::TableReader r;
    r.SetLanguage(c.language);
    Feed(&r, 0x12, EitWithEvent(*c.descriptors));
    std::vector<dvb::Event> ev = r.Events(0x0101);
    ASSERT_EQ(ev.size(), 1u) << c.what;
    EXPECT_EQ(ev[0].name, c.name) << c.what;
    EXPECT_EQ(ev[0].short_text, c.short_text) << c.what;
    EXPECT_EQ(ev[0].extended, c.extended) << c.what;
    EXPECT_TRUE(r.CompressedTextServices().empty()) << c.what;
  }
}

TEST(DvbLanguages, CompressedTextsStayOutOfTitles) {
  // 0x1F, encoding_type_id 0x01, then bytes only the broadcaster's tables decode.
  const std::string packed("\x1F\x01\x9C\x47\xA1", 5);
  struct Case {
    const char* what;
    Bytes descriptors;
    std::string name;
    std::string extended;
  };
  Bytes english_packed, all_packed, text_packed;
  Append(&english_packed, ShortEvent("eng", packed, ""));
  Append(&english_packed, ShortEvent("cym", "Newyddion", ""));
  Append(&all_packed, ShortEvent("eng", packed, packed));
  Append(&text_packed, ShortEvent("eng", "News", ""));
  Append(&text_packed, ExtendedEvent(0, 1, "eng", packed));
  Append(&text_packed, ExtendedEvent(1, 1, "eng", "\x1F\x01" "more"));
  const Case cases[] = {
      {"chosen language compressed: the other language's title", english_packed, "Newyddion", ""},
      {"every title compressed: none", all_packed, "", ""},
      {"extended text compressed: left out, title kept", text_packed, "News", ""},
  };
  for (const Case& c : cases) {
    dvb::TableReader r;
    r.SetLanguage("eng");
    Feed(&r, 0x12, EitWithEvent(c.descriptors));
    std::vector<dvb::Event> ev = r.Events(0x0101);
    ASSERT_EQ(ev.size(), 1u) << c.what;
    EXPECT_EQ(ev[0].name, c.name) << c.what;
    EXPECT_EQ(ev[0].extended, c.extended) << c.what;
    EXPECT_EQ(r.CompressedTextServices(), std::set<int>{0x0101}) << c.what;
  }
}

TEST(DvbLanguages, TwoByteTextsOfTaiwan) {
  // Selector 0x14 then UCS-2 big-endian: 台視 (U+53F0 U+8996) as a service
  // name, 新聞 (U+65B0 U+805E) as an event title.
  const std::string name("\x14\x53\xF0\x89\x96", 5);
  Bytes svc{0x01};  // digital television
  svc.push_back(0);
  svc.push_back(static_cast<uint8_t>(name.size()));
  Append(&svc, Str(name));
  Bytes sdt{0x00, 0x01, 0xFF};  // original network, reserved
  Bytes entry{0x01, 0x01, 0xFD};
  Bytes desc = Descriptor(0x48, svc);
  entry.push_back(static_cast<uint8_t>(0x80 | (desc.size() >> 8)));
  entry.push_back(static_cast<uint8_t>(desc.size()));
  Append(&entry, desc);
  Append(&sdt, entry);
  dvb::TableReader r;
  Feed(&r, 0x11, dvbt::Section(0x42, 0x0010, 1, 0, 0, sdt));
  ASSERT_TRUE(r.SdtComplete());
  ASSERT_NE(r.Service(0x0101), nullptr);
  EXPECT_EQ(r.Service(0x0101)->name, "\xE5\x8F\xB0\xE8\xA6\x96");
  Feed(&r, 0x12, EitWithEvent(ShortEvent("chi", std::string("\x14\x65\xB0\x80\x5E", 5), "")));
  std::vector<dvb::Event> ev = r.Events(0x0101);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "\xE6\x96\xB0\xE8\x81\x9E");
}

TEST(DvbLanguages, LanguageCodesAreOneSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"ger", "deu"}, {"DEU", "deu"}, {"fre", "fra"}, {"wel", "cym"}, {"dut", "nld"},
      {"fin", "fin"}, {"en", ""},     {"e1g", ""},    {"", ""},       {"engl", ""}};
  for (const auto& c : cases) EXPECT_EQ(dvb::LanguageCode(c.first), c.second) << c.first;
}

}  // namespace
