// name_text: see name_text.h.
#include "platform/common/name_text.h"

namespace nametext {

// Line breaks and other control characters of a broadcast title (the EIT's
// 0x8A arrives as "\n") make a name the media indexer refuses and
// file-sharing clients show as garbage: each becomes one space, which is
// what the title looked like on screen.
//
// Bidirectional format characters go altogether: a file manager obeys them
// when it shows the name, so a channel or title holding an override makes
// the rest of the name read backwards (".ts" can look like anything), a
// name spoof.  They have no width on screen, so a name without them reads
// as the title did.
void CleanTitle(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char c1 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const unsigned char c2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && c1 >= 0x80 && c1 <= 0x9F) {
      out += ' ';
      i += 1;
    } else if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) {
      out += ' ';
      i += 2;
    } else if (c == 0xD8 && c1 == 0x9C) {
      i += 1;
    } else if (c == 0xE2 && c1 == 0x80 &&
               (c2 == 0x8E || c2 == 0x8F || (c2 >= 0xAA && c2 <= 0xAE))) {
      i += 2;
    } else if (c == 0xE2 && c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9) {
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  text.swap(out);
}

}  // namespace nametext
