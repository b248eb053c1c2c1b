// The protocol's keys, subkeys, cluster secrets and handshake values are held in the core's
// self-wiping byte string.
#pragma once

#include "secret_bytes.hpp"

namespace tamrel_lan {

using Secret = tamrelsafe::SecretBytes;

}  // namespace tamrel_lan
