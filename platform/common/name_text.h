// name_text: a broadcaster's text made fit for a file name shown to people.
//
// Recording names are made of a channel name and a programme title as the
// broadcast sent them; the daemon names the file with them and the web API
// hands the name to a browser that saves a download.  Both clean it by the
// one rule here, so an old file named before a rule was added is offered
// under the name a new one would get.
#pragma once

#include <string>

namespace nametext {

// Control characters (C0, DEL, C1 and the Unicode line and paragraph
// separators) each become one space; bidirectional format characters
// (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C) are dropped.
// Works on UTF-8 bytes; anything else is kept as it is.
void CleanTitle(std::string& text);

}  // namespace nametext
