// open_frontend: the virtual adapter or the real stick, chosen in one place.
#include "receiver/open_frontend.h"

#include "receiver/dvb/dvb_frontend.h"
#include "receiver/virtual/virtual_frontend.h"

namespace receiver {

std::unique_ptr<dvb::Frontend> OpenFrontend(int adapter, std::string* err, FrontendChoice* chosen) {
  std::string local;
  if (!err) err = &local;
  vdvb::Adapter definition;
  std::unique_ptr<dvb::Frontend> fe = vdvb::OpenVirtualFrontend(err, &definition);
  if (fe) {
    if (chosen) {
      chosen->is_virtual = true;
      chosen->definition = definition;
    }
    return fe;
  }
  // A definition that is there but unusable is an error, not a cue to try
  // a stick the root does not mean.
  if (!err->empty()) return nullptr;
  std::unique_ptr<dvb::TunerDevice> dev = dvb::OpenDvbDevice(adapter, err);
  if (!dev) return nullptr;
  if (chosen) chosen->is_virtual = false;
  return std::make_unique<dvb::DvbFrontend>(std::move(dev));
}

}  // namespace receiver
