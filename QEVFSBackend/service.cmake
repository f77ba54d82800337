# The service front: handle table, plugin registry, state documents,
# protection-policy store, dispatch; and the plugins under plugins/.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(qevfs_backend_core PUBLIC nlohmann_json::nlohmann_json)
target_sources(
  qevfs_backend_core
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/handle_table.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plugin_registry.cpp
          ${CMAKE_CURRENT_LIST_DIR}/state_files.cpp
          ${CMAKE_CURRENT_LIST_DIR}/protection_policy.cpp
          ${CMAKE_CURRENT_LIST_DIR}/backend_dispatch.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plugins/kept_listings.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plugins/passthrough_plugin.cpp)
# duduzez volumes: configuration, device stack, protection policy decisions and
# the file-protection provider.
target_sources(
  qevfs_backend_core
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/protection_policy_decision.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ferrow_file_protection.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plugins/duduzez_config.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plugins/duduzez_volume.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plugins/duduzez_plugin.cpp)
