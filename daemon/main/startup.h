// startup: the entry's house-keeping before and after detaching - ending
// child programs left over from an earlier run, and bringing old guide file
// names up to the current "<name>@<frequency>" form.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvodtv {

// Pids of running processes named scan, vlc, cvlc or tune whose executable
// or first argument lies in the package's bin directory (under the root
// prefix).  Other programs of the same name on the machine are never ours.
// Reads /proc; O(number of processes).
std::vector<pid_t> FindLeftoverChildren();

// Sends SIGINT to every leftover child (FindLeftoverChildren) with kill(2).
// Returns how many were signalled.  Does not wait.
int InterruptLeftoverChildren();

// Renames every guide file of the old naming in the EPG directory: a name
// "<x>.<sid>@..." without "@"-suffix gets "@<frequency>" appended and its
// "unique_id" member rewritten; one whose frequency reads as 0 is deleted;
// names holding "@" already, or without a dot, are left alone.  A missing
// directory is skipped silently.
void MigrateGuideFiles();

// Clears what an earlier run killed in the middle of a write left behind:
// the temporaries of the daemon's own data files and of the log trim, an
// unread stream password, and the deleted ({}) entries of the schedule
// list.  Run once this process is the daemon and before the HTTP server
// starts, so no writer of those files can be running.
void TidyDataFiles();

}  // namespace orvodtv
