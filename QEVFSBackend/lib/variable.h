// Per-thread variable slots: each registered thread gets a slot number and a
// row of pointer-sized values indexed by a variable type.
#pragma once

#include <cstdint>

inline constexpr uint32_t VARIABLE_MAX = 102;
inline constexpr uint32_t VARIABLE_SLOTS = 100;

int variable_init();
void variable_fini();
int variable_newthread();
int variable_touch();
int variable_thread();
uint64_t variable_get(uint32_t type);
void variable_set(uint32_t type, uint64_t value);
void variable_unset(uint32_t type);
void variable_exit();
