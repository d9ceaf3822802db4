// genres: the content descriptor's kinds of programme in the words the DVB
// service-information standard gives them.
#include "lineup/genres.h"

#include <algorithm>

namespace lineup {

namespace {

struct Group {
  const char* name;
  const char* plain;          // the word media centres sort by, or null
  const char* kinds[16];      // level 2; [0] is the group's "general"
};

// Level 1 from 0x1 to 0xB; 0x0 is undefined and 0xC..0xF reserved or the
// broadcaster's own.
const Group kGroups[] = {
    {"Movie/Drama", "Movie",
     {nullptr, "Detective/Thriller", "Adventure/Western/War", "Science fiction/Fantasy/Horror",
      "Comedy", "Soap/Melodrama/Folklore", "Romance",
      "Serious/Classical/Religious/Historical movie/Drama", "Adult movie/Drama"}},
    {"News/Current affairs", "News",
     {nullptr, "News/Weather report", "News magazine", "Documentary",
      "Discussion/Interview/Debate"}},
    {"Show/Game show", nullptr,
     {nullptr, "Game show/Quiz/Contest", "Variety show", "Talk show"}},
    {"Sports", "Sports",
     {nullptr, "Special events (Olympic Games, World Cup, etc.)", "Sports magazines",
      "Football/Soccer", "Tennis/Squash", "Team sports (excluding football)", "Athletics",
      "Motor sport", "Water sport", "Winter sports", "Equestrian", "Martial sports"}},
    {"Children's/Youth programmes", "Children",
     {nullptr, "Pre-school children's programmes", "Entertainment programmes for 6 to 14",
      "Entertainment programmes for 10 to 16", "Informational/Educational/School programmes",
      "Cartoons/Puppets"}},
    {"Music/Ballet/Dance", nullptr,
     {nullptr, "Rock/Pop", "Serious music/Classical music", "Folk/Traditional music", "Jazz",
      "Musical/Opera", "Ballet"}},
    {"Arts/Culture (without music)", nullptr,
     {nullptr, "Performing arts", "Fine arts", "Religion", "Popular culture/Traditional arts",
      "Literature", "Film/Cinema", "Experimental film/Video", "Broadcasting/Press", "New media",
      "Arts/Culture magazines", "Fashion"}},
    {"Social/Political issues/Economics", nullptr,
     {nullptr, "Magazines/Reports/Documentary", "Economics/Social advisory",
      "Remarkable people"}},
    {"Education/Science/Factual topics", nullptr,
     {nullptr, "Nature/Animals/Environment", "Technology/Natural sciences",
      "Medicine/Physiology/Psychology", "Foreign countries/Expeditions",
      "Social/Spiritual sciences", "Further education", "Languages"}},
    {"Leisure hobbies", nullptr,
     {nullptr, "Tourism/Travel", "Handicraft", "Motoring", "Fitness and health", "Cooking",
      "Advertisement/Shopping", "Gardening"}},
    // Not a kind of programme but how it is made; level 2's first value is
    // a characteristic of its own, not a "general".
    {"Special characteristics", nullptr,
     {"Original language", "Black and white", "Unpublished", "Live broadcast",
      "Plano-stereoscopic", "Local or regional"}},
};

}  // namespace

std::vector<std::string> GenreNames(int content) {
  std::vector<std::string> out;
  const int level1 = (content >> 4) & 0xF, level2 = content & 0xF;
  if (content < 0 || content > 0xFF || level1 < 1 || level1 > 0xB) return out;
  const Group& g = kGroups[level1 - 1];
  out.push_back(g.name);
  if (g.kinds[level2]) out.push_back(g.kinds[level2]);
  if (g.plain && std::find(out.begin(), out.end(), g.plain) == out.end()) out.push_back(g.plain);
  return out;
}

}  // namespace lineup
