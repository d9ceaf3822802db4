// record: scheduled recordings - starting the player on a due event, writing
// the event's status, and settling the file when the player ends.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace orvodtv {

class DtvData;

// Bytes a recording is expected to need per second (quota check).
constexpr int64_t RECORD_BYTES_PER_SECOND = 460800;

// Starts the recording of the due event: checks the clock, the channel, the
// target folder, the user's rights and quota, locks the tuner, creates the
// file as the user and starts the player.  Hands out the event's start time,
// service id and frequency (all 0 when there was no event).  0 or a reply
// code; the tuner is released when the start leaves nothing running.
int StartRecording(DtvData& data, int64_t* start, int* service_id, int* frequency);

// Writes the event status that a StartRecording result stands for (651
// writes nothing; a start of 0 or less means there was no event).
void ReportRecordStart(DtvData& data, int64_t start, int service_id, int frequency, int result);

// Sets "status" of the event (start, service_id, frequency) in the schedule
// list, and its recording file when one is given.  With start 0 only status
// 8 is written, to the next event when it is due.
void SetRecordStatus(DtvData& data, int64_t start, int service_id, int frequency, int status,
                     const std::string& filepath = std::string());

// The end of the recording player: event status from the exit status, state
// and slot back, an empty file removed, else the metadata file written and
// the file handed to the indexer.
void FinishRecording(int exit_status);

// Event status for a StartRecording result (-1 for 651: nothing to write).
int RecordStartStatus(int result);

// Event status for the player's exit status.
int RecordExitStatus(int exit_status);

// The recording file path for an event in folder `dir` (the share path with
// the subfolder): "<dir>/<start>_<channel>_<title>.ts", cleaned of the
// characters file sharing cannot carry, control characters blanked,
// bidirectional format characters dropped (nametext::CleanTitle), the name
// cut to fit 255 bytes with room left for a counter, and "(1)", "(2)" ...
// added until the name is free.
std::string RecordFilePath(const std::string& dir, int64_t start, const std::string& channel,
                           const std::string& title);

// "<dir>/@metadir/<name>" for a recording path; false when it has no slash.
bool MetadataDirFor(const std::string& path, std::string& out);

// Replaces every occurrence of `find` in `text` by `repl`, left to right,
// resuming after each replacement; the result is cut to size-1 characters.
void ReplaceAll(std::string& text, size_t size, const std::string& find, const std::string& repl);

}  // namespace orvodtv
