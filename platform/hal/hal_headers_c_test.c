/* Compiles the HAL contract headers as C, so that they stay valid C for
 * modules written in it, and checks a few values at run time. */
#include "bthal/hal.h"

int main(void) {
  int failures = 0;
  if (BT_STATUS_AUTH_REJECTED != 11) failures++;
  if (BT_PROPERTY_BDNAME != 1) failures++;
  if (BT_DISCOVERY_STARTED != 1) failures++;
  if (sizeof(bt_callbacks_t) != sizeof(size_t) + 13 * sizeof(void*)) failures++;
  /* A record of the first module layout ends at `open`: it has no author. */
  bt_hal_module_t older = {.size = BT_HAL_MODULE_MIN_SIZE};
  if (!BTHAL_RECORD_HAS(bt_hal_module_t, &older, open)) failures++;
  if (BTHAL_RECORD_HAS(bt_hal_module_t, &older, author)) failures++;
  return failures == 0 ? 0 : 1;
}
