#pragma once

// Registries made at random from a seed, shaped to reach every rule of the
// walk: vendor names in every case and position, names that fill or overflow
// the name buffer or hide a NUL, Class and Driver data of every type and of
// lengths around the buffer size, Driver texts that name missing keys, the
// class root or odd paths, and keys that refuse or fail operations.

#include <cstdint>

#include "tests/model/registry_shape.h"

namespace model {

Key RandomRegistry(std::uint64_t seed);

}  // namespace model
