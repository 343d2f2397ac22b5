// The library's secret containers, under the names the pairing code uses for them.
#pragma once

#include "src/secret.hpp"

namespace kestrin::remote_pairing {

using kestrin::SecretArray;
using kestrin::SecretBuffer;

}  // namespace kestrin::remote_pairing
