#include "stats/slot_key.h"

namespace lumaro::stats {

std::string SlotKey::str() const {
  std::string out;
  out.reserve(provider.size() + context.size() + model.size() + 2);
  if (!provider.empty()) out.append(provider).push_back(':');
  if (!context.empty()) out.append(context).push_back(':');
  out.append(model);
  return out;
}

}  // namespace lumaro::stats
