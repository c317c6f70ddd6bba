/* A plug-in written in plain C11 against korva/plugin.h alone: it builds values the C++
 * side copies, compares, prints and releases, and reads values the C++ side built. */
#ifndef KORVA_PLUGIN_C_FIXTURE_H
#define KORVA_PLUGIN_C_FIXTURE_H

#include "korva/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

KorvaValue c_fixture_string(void);    /* String "caf\u00e9\n" */
KorvaValue c_fixture_barrier(void);   /* Barrier "stage-2" */
KorvaValue c_fixture_bytes(void);     /* Bytes 1 2 3 4 5 */
KorvaValue c_fixture_nested(void);    /* VecCmt[I32(1), VecCmt[String("in"), U8(7)], VecCmt[]] */
KorvaValue c_fixture_i128(void);      /* I128 -2 */
KorvaValue c_fixture_complex64(void); /* Complex64 1.5 - 2.25i */
/* CustomType boxing an int; its table adds 1 to *destroyed on destroy. */
KorvaValue c_fixture_custom(int* destroyed, int payload);
KorvaTypeId c_fixture_custom_type_id(void);

/* `depth` levels of VecCmt[I32(level), <the level below>, String("s")] around I32(0), or
 * around a CustomType counted in *destroyed when `destroyed` is not NULL. */
KorvaValue c_fixture_deep(uint64_t depth, int* destroyed);
/* Releases the value through korva_value_release, as a C plug-in does. */
void c_fixture_release(KorvaValue* value);

/* Node function: a text describing every argument, read through the C layout. */
KorvaValue c_fixture_describe(const KorvaValue* args, uint64_t count);
/* Node function: a VecCmt holding a copy of every argument. */
KorvaValue c_fixture_keep_copies(const KorvaValue* args, uint64_t count);

#ifdef __cplusplus
}
#endif

#endif
