#include "daemon/tuner/children.h"

// Placeholder until the child table lands: every pid is ignored.
void HandleChildExit(int, int) {}
