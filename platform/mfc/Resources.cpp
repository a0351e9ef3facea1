/*
 * Keeps one process-wide pointer to the registered resource module and answers lookups by id in
 * its maps through a shared template.
 */
#include "platform/mfc/Resources.h"

#include <atomic>

namespace mfc {
namespace {
std::atomic<const ResourceModule*> g_module{nullptr};

// The member pointer picks the map. The result points into the module, so it is valid no longer
// than the module's entry.
template <class Map>
const typename Map::mapped_type* Find(const Map ResourceModule::*table, UINT id) {
  const ResourceModule* module = g_module.load();
  if (!module) return nullptr;
  const Map& map = module->*table;
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}
}  // namespace

void SetResourceModule(const ResourceModule* module) { g_module.store(module); }
const ResourceModule* GetResourceModule() { return g_module.load(); }
const DialogTemplate* FindDialogTemplate(UINT id) { return Find(&ResourceModule::dialogs, id); }
const std::string* FindString(UINT id) { return Find(&ResourceModule::strings, id); }
const IconResource* FindIcon(UINT id) { return Find(&ResourceModule::icons, id); }

}  // namespace mfc
