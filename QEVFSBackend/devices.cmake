# Block devices (image file, AES-GCM region, AES-XTS region), key store, GPT layout.
target_sources(
  qevfs_backend_core
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/block_device.cpp
          ${CMAKE_CURRENT_LIST_DIR}/file_block_device.cpp
          ${CMAKE_CURRENT_LIST_DIR}/header_encrypted_block_device.cpp
          ${CMAKE_CURRENT_LIST_DIR}/encrypted_block_device.cpp
          ${CMAKE_CURRENT_LIST_DIR}/encryption_key_store.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gpt_layout.cpp
          ${CMAKE_CURRENT_LIST_DIR}/data_home.cpp)
