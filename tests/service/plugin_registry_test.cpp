/*
 * Checks the plugin registry and the passthrough plugin record through their C functions. A
 * registry from plugin_registry_create takes backend_plugin records by address, keeps them in
 * registration order for plugin_registry_get, finds them by exact name, and is freed with
 * plugin_registry_destroy. The tests pin down each refusal (a full registry, a null registry or
 * record, a record without a name, a repeated name), the passthrough record's fields and its
 * eighteen operations, and how a stat mode maps to an entry kind.
 */
#include "plugin_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/passthrough_plugin.h"

namespace {

TEST(PluginRegistry, KeepsOrderAndRefusesBadRegistrations) {
    plugin_registry *registry = plugin_registry_create();
    ASSERT_NE(registry, nullptr);
    std::vector<std::string> names;
    // The records are value-initialized, so every field but the name set below stays zero, and the
    // vector never grows, so each &plugins[i] handed over stays valid.
    std::vector<backend_plugin> plugins(17);
    for (int i = 0; i < 17; ++i) {
        names.push_back("plugin-" + std::to_string(i));
    }
    // Names are taken only after all seventeen strings are pushed, because a later push_back could
    // move these short strings and leave an earlier c_str() dangling.
    for (int i = 0; i < 16; ++i) {
        plugins[i].name = names[i].c_str();
        ASSERT_EQ(plugin_registry_register(registry, &plugins[i]), 0) << i;
    }
    plugins[16].name = names[16].c_str();
    // Sixteen is as many as the registry takes: the seventeenth gets -1 and the count stays 16.
    EXPECT_EQ(plugin_registry_register(registry, &plugins[16]), -1);  // a 17th
    EXPECT_EQ(plugin_registry_count(registry), 16);
    // The test expects the very address that was registered to come back.
    EXPECT_EQ(plugin_registry_get(registry, 3), &plugins[3]);
    // 16 equals the count and -1 is negative, so both fall outside 0 to count - 1 and give null.
    EXPECT_EQ(plugin_registry_get(registry, 16), nullptr);
    EXPECT_EQ(plugin_registry_get(registry, -1), nullptr);
    plugin_registry_destroy(registry);

    registry = plugin_registry_create();
    backend_plugin unnamed{};
    EXPECT_EQ(plugin_registry_register(registry, &unnamed), -1);
    EXPECT_EQ(plugin_registry_register(registry, nullptr), -1);
    EXPECT_EQ(plugin_registry_register(nullptr, passthrough_plugin_create()), -1);
    ASSERT_EQ(plugin_registry_register(registry, passthrough_plugin_create()), 0);
    backend_plugin same_name{};
    same_name.name = "passthrough";
    EXPECT_EQ(plugin_registry_register(registry, &same_name), -1);
    EXPECT_EQ(plugin_registry_count(registry), 1);
    EXPECT_EQ(plugin_registry_find(registry, "passthrough"), passthrough_plugin_create());
    EXPECT_EQ(plugin_registry_find(registry, "Passthrough"), nullptr);
    EXPECT_EQ(plugin_registry_find(registry, nullptr), nullptr);
    EXPECT_EQ(plugin_registry_count(nullptr), 0);
    plugin_registry_destroy(registry);
}

TEST(PluginRegistry, PassthroughRecord) {
    const backend_plugin *plugin = passthrough_plugin_create();
    EXPECT_STREQ(plugin->name, "passthrough");
    EXPECT_EQ(plugin->version, 1u);
    EXPECT_EQ(plugin->caps, 0x7fu);
    // All 18 operations are there.
    const void *const slots[] = {
        reinterpret_cast<const void *>(plugin->volume_open),
        reinterpret_cast<const void *>(plugin->volume_close),
        reinterpret_cast<const void *>(plugin->volume_stats),
        reinterpret_cast<const void *>(plugin->volume_sync),
        reinterpret_cast<const void *>(plugin->item_lookup),
        reinterpret_cast<const void *>(plugin->item_get_attrs),
        reinterpret_cast<const void *>(plugin->item_set_attrs),
        reinterpret_cast<const void *>(plugin->item_enumerate),
        reinterpret_cast<const void *>(plugin->file_open),
        reinterpret_cast<const void *>(plugin->file_read),
        reinterpret_cast<const void *>(plugin->file_write),
        reinterpret_cast<const void *>(plugin->file_close),
        reinterpret_cast<const void *>(plugin->item_create),
        reinterpret_cast<const void *>(plugin->item_remove),
        reinterpret_cast<const void *>(plugin->item_rename),
        reinterpret_cast<const void *>(plugin->symlink_create),
        reinterpret_cast<const void *>(plugin->hardlink_create),
        reinterpret_cast<const void *>(plugin->symlink_read),
    };
    for (const void *slot : slots) {
        EXPECT_NE(slot, nullptr);
    }
}

TEST(PluginRecords, EntryTypeFromMode) {
    const struct {
        uint32_t mode;
        uint32_t type;
    } cases[] = {
        {S_IFREG | 0644, BACKEND_ENTRY_FILE},
        {S_IFDIR | 0755, BACKEND_ENTRY_DIRECTORY},
        {S_IFLNK | 0777, BACKEND_ENTRY_SYMLINK},
        {S_IFIFO, BACKEND_ENTRY_FIFO},
        {S_IFCHR, BACKEND_ENTRY_CHAR_DEVICE},
        {S_IFBLK, BACKEND_ENTRY_BLOCK_DEVICE},
        {S_IFSOCK, BACKEND_ENTRY_SOCKET},
        {0xE000, BACKEND_ENTRY_OTHER},
        {0644, BACKEND_ENTRY_OTHER},
    };
    // 0xE000 and bare permission bits match none of the seven named kinds and give OTHER; any
    // mismatch prints its mode in hex.
    for (const auto &c : cases) {
        EXPECT_EQ(backend_entry_type_from_mode(c.mode), c.type) << std::hex << c.mode;
    }
}

}  // namespace
