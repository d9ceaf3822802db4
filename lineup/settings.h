// settings: the lineup server's settings and network allow list, under the
// server's own names (the file itself is read in the common layer, which the
// settings page shares).
#pragma once

#include "platform/common/lineup_conf.h"

namespace lineup {

using lineupconf::Allowed;
using lineupconf::kDefaultNetworks;
using lineupconf::LoadSettings;
using lineupconf::Network;
using lineupconf::ParseNetwork;
using lineupconf::ParseNetworks;
using lineupconf::Settings;

}  // namespace lineup
