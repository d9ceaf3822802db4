// genres: a programme's kind as the broadcast's content descriptor gives it
// (level 1 in the high nibble, level 2 in the low one), in words for XMLTV's
// <category>.
#pragma once

#include <string>
#include <vector>

namespace lineup {

// The words for one content byte, most general first: the level-1 group
// (e.g. "Movie/Drama"), the level-2 kind when the broadcast names one
// beyond the group's "general" (e.g. "Comedy"), and for the four groups
// media centres sort channels and programmes by, their plain word ("Movie",
// "News", "Sports", "Children").  Nothing for the reserved and user-defined
// values: their meaning is the broadcaster's own.
std::vector<std::string> GenreNames(int content);

}  // namespace lineup
