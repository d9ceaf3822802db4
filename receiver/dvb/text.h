// text: broadcast text (service names, event titles and descriptions) to UTF-8.
//
// DVB text starts with an optional selector naming its character table; the
// default table is ISO/IEC 6937.  Control codes of the DVB tables are applied
// here: emphasis on/off is dropped, the CR/LF code becomes a line feed, other
// C1 controls vanish.  Bytes a table cannot decode are skipped, so a damaged
// text loses characters instead of the whole string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvb {

// Converts one broadcast text field to UTF-8.
std::string TextToUtf8(const uint8_t* data, size_t len);
// Whether the text is compressed (selector 0x1F): its encoding tables are
// the broadcaster's own, announced elsewhere, so it converts to nothing.
inline bool IsCompressedText(const uint8_t* data, size_t len) { return len > 0 && data[0] == 0x1F; }
inline std::string TextToUtf8(const std::string& raw) {
  return TextToUtf8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// An ISO 639-2 language code as one spelling: lower case, and the
// terminology code where the bibliographic one differs ("ger" -> "deu",
// "fre" -> "fra", "wel" -> "cym"), because broadcasters send either.
// Empty when it is not three letters.
std::string LanguageCode(const std::string& code);

}  // namespace dvb
