// The sysop's keys. The key table and its actions arrive with the console
// work; until then an extended key is consumed and does nothing.
#include "console/sysop_keys.h"

namespace console {

void sysop_keys_start() {}

void sysop_key(uint8_t /*scan_code*/) {}

}  // namespace console
