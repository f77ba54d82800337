// The plugins known to the service, in registration order.
//
// Filled on the main thread before the listener starts and never changed
// afterwards, so lookups from peer threads take no lock.
#pragma once

#include <cstdint>

#include "backend_plugin.h"

inline constexpr int32_t PLUGIN_REGISTRY_CAPACITY = 16;

struct plugin_registry {
    const backend_plugin *plugins[PLUGIN_REGISTRY_CAPACITY];
    int32_t count;
};

// A new empty registry, or NULL when memory is exhausted.
plugin_registry *plugin_registry_create();
// Frees the registry, not the plugins. NULL ignored.
void plugin_registry_destroy(plugin_registry *registry);
// 0 after appending; -1 (not an errno) for a missing registry or plugin, a
// plugin without a name, a full registry or a name already registered.
int plugin_registry_register(plugin_registry *registry, const backend_plugin *plugin);
// The first plugin whose name equals `name` byte for byte, or NULL.
const backend_plugin *plugin_registry_find(const plugin_registry *registry, const char *name);
// The plugin at 0 <= index < count, or NULL.
const backend_plugin *plugin_registry_get(const plugin_registry *registry, int32_t index);
// 0 for a missing registry.
int32_t plugin_registry_count(const plugin_registry *registry);
