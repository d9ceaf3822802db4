// olibcexec: runs a platform program and waits for it.
#pragma once

// Runs `program` (an absolute path) with up to four arguments (a null ends
// the list) from an argument vector, never through a shell, with standard
// input, output and error on /dev/null, and waits for it.  Non-zero when it
// ran and exited with status 0; 0 otherwise.
int OLIBCExec(const char* program, const char* arg1 = nullptr, const char* arg2 = nullptr,
              const char* arg3 = nullptr, const char* arg4 = nullptr);
