/*
 * Keeps a fixed array of at most PLUGIN_REGISTRY_CAPACITY plugin pointers, which the registry does
 * not own. Register appends to it, find searches it by name from the start, and get reads it by
 * index. A new registry is value-initialised, so it starts with count 0.
 */
#include "plugin_registry.h"

#include <cstring>
#include <new>

plugin_registry *plugin_registry_create() {
    return new (std::nothrow) plugin_registry{};
}

void plugin_registry_destroy(plugin_registry *registry) {
    delete registry;
}

int plugin_registry_register(plugin_registry *registry, const backend_plugin *plugin) {
    // The duplicate check runs before the append, so each name appears at most once and the first
    // match in find is the only one.
    if (registry == nullptr || plugin == nullptr || plugin->name == nullptr ||
        registry->count >= PLUGIN_REGISTRY_CAPACITY ||
        plugin_registry_find(registry, plugin->name) != nullptr) {
        return -1;
    }
    registry->plugins[registry->count++] = plugin;
    return 0;
}

const backend_plugin *plugin_registry_find(const plugin_registry *registry, const char *name) {
    if (registry == nullptr || name == nullptr) {
        return nullptr;
    }
    // A linear strcmp over the registered entries. Their names are never null, because register
    // refuses a plugin without one.
    for (int32_t i = 0; i < registry->count; ++i) {
        if (std::strcmp(registry->plugins[i]->name, name) == 0) {
            return registry->plugins[i];
        }
    }
    return nullptr;
}

const backend_plugin *plugin_registry_get(const plugin_registry *registry, int32_t index) {
    if (registry == nullptr || index < 0 || index >= registry->count) {
        return nullptr;
    }
    return registry->plugins[index];
}

int32_t plugin_registry_count(const plugin_registry *registry) {
    return registry == nullptr ? 0 : registry->count;
}
