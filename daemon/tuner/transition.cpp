#include "daemon/tuner/transition.h"

// Placeholder until the state machine lands: every command answers 0.
int RunTransition(DtvData&, int) { return 0; }
