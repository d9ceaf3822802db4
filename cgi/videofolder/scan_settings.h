// scan_settings: the countries and regions of the shipped tuning tables, and
// which of them hold DVB-T2 frequencies, for the page's scan view.
#pragma once

#include <string>
#include <vector>

namespace scanset {

struct Region {
  std::string name;     // the table's file name inside its country folder
  int frequencies = 0;  // DVB-T and DVB-T2 entries
  int t2 = 0;           // of which DVB-T2
};

struct Country {
  std::string name;     // the country folder's name
  std::vector<Region> regions;
};

// Every country folder under `dir` with its tables, both sorted by name.
// Hidden entries, and entries that are not a readable regular file (or a
// link to one), are left out: the scanner could not read them either.
std::vector<Country> ListTables(const std::string& dir);

// The names as they are on disk when `country` and `region` name a table
// listed above; false otherwise.  Nothing of the request reaches a path:
// the names are matched against a listing of the folder.
bool FindTable(const std::string& dir, const std::string& country, const std::string& region,
               std::string* country_out, std::string* region_out);

// Counts the DVB-T and DVB-T2 entries of a tuning file's text: dvbv5's
// "DELIVERY_SYSTEM = DVBT2" keys, and the older one-line "T"/"T2" entries.
Region CountEntries(const std::string& text);

}  // namespace scanset
