#pragma once

#include <cstdint>

// Size of every buffer that receives a key name or value data from the
// registry, and the size the registry is told for it.
inline constexpr std::uint32_t NameBufferSize = 4096;
