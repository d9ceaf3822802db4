// text: character table selection and iconv conversion.
#include "receiver/dvb/text.h"

#include <iconv.h>

#include <cerrno>

namespace dvb {

namespace {

// iconv's name for the table a text selects, and how many selector bytes to
// skip; nullptr for tables we cannot convert (the text is then dropped).
const char* Charset(const uint8_t* d, size_t len, size_t* skip) {
  static const char* const kLatin[] = {"ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",
                                       "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10",
                                       "ISO-8859-11", nullptr,       "ISO-8859-13",
                                       "ISO-8859-14", "ISO-8859-15"};
  static const char* const kPart[] = {nullptr,       "ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3",
                                      "ISO-8859-4",  "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",
                                      "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10", "ISO-8859-11",
                                      nullptr,       "ISO-8859-13", "ISO-8859-14", "ISO-8859-15"};
  *skip = 0;
  if (len == 0 || d[0] >= 0x20) return "ISO_6937";
  uint8_t b = d[0];
  *skip = 1;
  if (b >= 0x01 && b <= 0x0B) return kLatin[b - 1];
  switch (b) {
    case 0x10:
      *skip = 3;
      if (len < 3 || d[1] != 0x00 || d[2] >= 16) return nullptr;
      return kPart[d[2]];
    case 0x11: return "UCS-2BE";
    case 0x12: return "EUC-KR";
    case 0x13: return "GB2312";
    // Not Big5 bytes: the two-byte ISO/IEC 10646 form restricted to the
    // Big5 repertoire, so Taiwanese names arrive as UCS-2 big-endian.
    case 0x14: return "UCS-2BE";
    case 0x15: return "UTF-8";
    default: return nullptr;  // reserved or compressed (0x1F)
  }
}

// Appends the code point as UTF-8.
void PutUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The DVB control codes sit at 0x80-0x9F in the one-byte tables and at
// 0xE080-0xE09F in the two-byte one; after conversion both are code points.
// Converting to UCS-4 first lets one pass handle every table alike.
std::string ApplyControls(const uint8_t* le32, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* b = le32 + 4 * i;
    uint32_t c = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    uint32_t low = c >= 0xE080 && c <= 0xE09F ? c - 0xE000 : c;
    if (low == 0x8A) {
      out += '\n';
    } else if ((low >= 0x80 && low <= 0x9F) || c == 0) {
      continue;  // emphasis on/off and the other control codes carry no text
    } else {
      PutUtf8(&out, c);
    }
  }
  return out;
}

}  // namespace

std::string TextToUtf8(const uint8_t* data, size_t len) {
  size_t skip = 0;
  const char* cs = Charset(data, len, &skip);
  if (!cs || skip >= len) return "";
  iconv_t cd = iconv_open("UTF-32LE", cs);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string wide(len * 8 + 16, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(data + skip));
  size_t in_left = len - skip;
  char* out = reinterpret_cast<char*>(&wide[0]);
  size_t out_left = wide.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) break;  // cannot happen: each byte yields at most one character
    // An undecodable or cut-off byte: skip it and go on with the rest.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  size_t n = (wide.size() - out_left) / 4;
  return ApplyControls(reinterpret_cast<const uint8_t*>(wide.data()), n);
}

std::string LanguageCode(const std::string& code) {
  if (code.size() != 3) return "";
  std::string c;
  for (char ch : code) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch < 'a' || ch > 'z') return "";
    c += ch;
  }
  static const char* const kBibliographic[][2] = {
      {"alb", "sqi"}, {"arm", "hye"}, {"baq", "eus"}, {"bur", "mya"}, {"chi", "zho"},
      {"cze", "ces"}, {"dut", "nld"}, {"fre", "fra"}, {"geo", "kat"}, {"ger", "deu"},
      {"gre", "ell"}, {"ice", "isl"}, {"mac", "mkd"}, {"mao", "mri"}, {"may", "msa"},
      {"per", "fas"}, {"rum", "ron"}, {"slo", "slk"}, {"tib", "bod"}, {"wel", "cym"}};
  for (const auto& b : kBibliographic)
    if (c == b[0]) return b[1];
  return c;
}

}  // namespace dvb
