/* A plug-in library that calls a function no loaded object defines: it links, but an
 * immediate-binding load must refuse it. */
#include "korva/plugin.h"

KorvaValue korva_fixture_missing_symbol(const KorvaValue* args, uint64_t count);

__attribute__((visibility("default"))) KorvaValue fixture_unresolved(const KorvaValue* args,
                                                                     uint64_t count) {
  return korva_fixture_missing_symbol(args, count);
}
