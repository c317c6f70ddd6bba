/* A library that reports a chosen Python interface word, as the bridge does, for the
 * pre-check's tests: built once per word with ABI_FIXTURE_WORD set. */
#include <stdint.h>

__attribute__((visibility("default"))) uint32_t korva_python_bridge_abi(void) {
  return ABI_FIXTURE_WORD;
}
