// xmltv: the guide files as one XMLTV document.
//
// A programme's <category> elements come from the content descriptor bytes
// the grabber keeps in the guide file's "content" member (a member older
// guide files lack: their programmes simply have none).
#include "lineup/xmltv.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "lineup/genres.h"
#include "platform/common/channel_id.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"

namespace lineup {

namespace {

std::string GuidePath(const std::string& dir, const Channel& c) {
  return dir + "/" + chanid::GuideFileName(chanid::Make(c.service_id, c.frequency));
}

void Mix(uint64_t* h, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    *h ^= (v >> (8 * i)) & 0xff;
    *h *= 1099511628211ull;
  }
}

}  // namespace

GuideVersion VersionOf(const std::string& channels_file, const std::vector<Channel>& list,
                       const std::string& guide_dir) {
  uint64_t h = 1469598103934665603ull;
  time_t newest = 0;
  auto add = [&](const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      Mix(&h, 0);
      return;
    }
    Mix(&h, st.st_dev);
    Mix(&h, st.st_ino);
    Mix(&h, static_cast<uint64_t>(st.st_size));
    Mix(&h, static_cast<uint64_t>(st.st_mtim.tv_sec));
    Mix(&h, static_cast<uint64_t>(st.st_mtim.tv_nsec));
    if (st.st_mtime > newest) newest = st.st_mtime;
  };
  add(channels_file);
  for (const Channel& c : list) add(GuidePath(guide_dir, c));
  // The times are written with the local offset: a change of the time
  // zone is a new document.
  struct tm tm;
  time_t now = time(nullptr);
  localtime_r(&now, &tm);
  Mix(&h, static_cast<uint64_t>(tm.tm_gmtoff));
  char tag[24];
  snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(h));
  return {tag, newest};
}

std::string XmltvTime(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S %z", &tm);
  return buf;
}

std::string XmlText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += ' ';
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence is copied only when it is whole and shortest-form;
    // anything else becomes U+FFFD so the document stays well-formed.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE &&
           cp != 0xFFFF;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

XmltvWriter::XmltvWriter(std::vector<Channel> list, std::string guide_dir)
    : list_(std::move(list)), guide_dir_(std::move(guide_dir)) {}

namespace {

// The <programme> elements of one channel's guide file; "" when the file is
// missing, is not a guide or holds no usable programme.
std::string Programmes(const std::string& guide_dir, const Channel& c) {
  std::string text;
  Json::Value guide;
  if (!fileio::ReadFile(GuidePath(guide_dir, c), text) || !jsonx::Parse(text, guide)) return "";
  text.clear();
  text.shrink_to_fit();
  const Json::Value& events = jsonx::Get(guide, "eventdata");
  std::string out;
  const std::string id = c.xmltv_id();
  for (Json::ArrayIndex i = 0; i < jsonx::Size(events); ++i) {
    const Json::Value& e = jsonx::At(events, i);
    const Json::Value& st = jsonx::Get(e, "start_time");
    std::string title = jsonx::StrAt(e, "event_name");
    if (!jsonx::IsInt64(st) || jsonx::Int64(st) <= 0 || title.empty()) continue;
    time_t start = static_cast<time_t>(jsonx::Int64(st));
    int64_t duration = jsonx::Int64At(e, "duration");
    out += "  <programme start=\"" + XmltvTime(start) + "\"";
    if (duration > 0) out += " stop=\"" + XmltvTime(start + static_cast<time_t>(duration)) + "\"";
    out += " channel=\"" + id + "\">\n";
    out += "    <title>" + XmlText(title) + "</title>\n";
    std::string desc = jsonx::StrAt(e, "text_name");
    if (desc.find_first_not_of(" \t\r\n") != std::string::npos)
      out += "    <desc>" + XmlText(desc) + "</desc>\n";
    std::vector<std::string> categories;
    const Json::Value& content = jsonx::Get(e, "content");
    for (Json::ArrayIndex k = 0; k < jsonx::Size(content); ++k) {
      const Json::Value& byte = jsonx::At(content, k);
      if (!jsonx::IsInt(byte)) continue;
      for (const std::string& name : GenreNames(jsonx::Int(byte, -1)))
        if (std::find(categories.begin(), categories.end(), name) == categories.end())
          categories.push_back(name);
    }
    for (const std::string& name : categories)
      out += "    <category lang=\"en\">" + XmlText(name) + "</category>\n";
    out += "  </programme>\n";
  }
  return out;
}

}  // namespace

std::string XmltvWriter::Next() {
  // Steps: 0 the header and the channels, 1..n each channel's programmes,
  // n+1 the end.  XMLTV lists every channel before any programme and wants
  // programmes for each channel it lists, so the channels whose guide
  // cannot be used are found first: one file in memory at a time, each
  // read twice (the price of never holding the whole guide).
  size_t n = list_.size();
  while (step_ <= n + 1) {
    size_t step = step_++;
    if (step == 0) {
      std::string out =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
          "<tv generator-info-name=\"orvodtv-lineup\">\n";
      usable_.assign(n, false);
      for (size_t i = 0; i < n; ++i) {
        const Channel& c = list_[i];
        usable_[i] = !Programmes(guide_dir_, c).empty();
        if (!usable_[i]) continue;
        out += "  <channel id=\"" + c.xmltv_id() + "\">\n";
        out += "    <display-name>" + XmlText(c.title) + "</display-name>\n";
        out += "    <display-name>" + std::to_string(c.number) + "</display-name>\n";
        out += "  </channel>\n";
      }
      return out;
    }
    if (step == n + 1) return "</tv>\n";
    if (!usable_[step - 1]) continue;
    std::string out = Programmes(guide_dir_, list_[step - 1]);
    // Changed since the first look: an empty piece would end the document.
    return out.empty() ? " " : out;
  }
  return "";
}

}  // namespace lineup
