/* A plug-in library for the registry tests, with one symbol of each kind that deciding
 * "is this an exported node function?" has to tell apart. Built with hidden visibility, so
 * only what FIXTURE_EXPORT marks is exported, and with plugin_library_fixture.map, which puts
 * every export under version FIXTURE_2 and keeps two old FIXTURE_1 versions. */
#include <unistd.h>

#include "korva/plugin.h"

#define FIXTURE_EXPORT __attribute__((visibility("default")))

/* --- Node functions: each returns a distinct I64 so a test sees which code it reached. --- */

FIXTURE_EXPORT KorvaValue fixture_seven(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(7);
}

/* The number of arguments it was given. */
FIXTURE_EXPORT KorvaValue fixture_arity(const KorvaValue* args, uint64_t count) {
  (void)args;
  return korva_value_u64(count);
}

FIXTURE_EXPORT __attribute__((weak)) KorvaValue fixture_weak(const KorvaValue* args,
                                                             uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(3);
}

/* An indirect function: the loader calls the resolver and binds the name to its choice. */
static KorvaValue fixture_ifunc_impl(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(11);
}
static KorvaNodeFn fixture_ifunc_resolver(void) { return fixture_ifunc_impl; }
FIXTURE_EXPORT KorvaValue fixture_ifunc(const KorvaValue* args, uint64_t count)
    __attribute__((ifunc("fixture_ifunc_resolver")));

/* Two versions of one name: the default (FIXTURE_2) is the one a name binds to. */
FIXTURE_EXPORT KorvaValue fixture_versioned_old(const KorvaValue* args,
                                                uint64_t count) __asm__("_fixture_versioned_old");
FIXTURE_EXPORT KorvaValue fixture_versioned_old(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(1);
}
FIXTURE_EXPORT KorvaValue fixture_versioned_new(const KorvaValue* args,
                                                uint64_t count) __asm__("_fixture_versioned_new");
FIXTURE_EXPORT KorvaValue fixture_versioned_new(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(2);
}
__asm__(".symver _fixture_versioned_old, fixture_versioned@FIXTURE_1");
__asm__(".symver _fixture_versioned_new, fixture_versioned@@FIXTURE_2");

/* An exported "noop": the built-in one must stay in place. */
FIXTURE_EXPORT KorvaValue noop(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(-1);
}

/* Refers to the C library, so the symbol table also holds undefined functions (getpid). */
FIXTURE_EXPORT KorvaValue fixture_pid(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_u64((uint64_t)getpid());
}

/* --- Exported, but not node functions. --- */

/* Only an old, hidden version exists: no plain name reaches it. */
FIXTURE_EXPORT KorvaValue fixture_only_old_impl(const KorvaValue* args,
                                                uint64_t count) __asm__("_fixture_only_old_impl");
FIXTURE_EXPORT KorvaValue fixture_only_old_impl(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(-2);
}
__asm__(".symver _fixture_only_old_impl, fixture_only_old@FIXTURE_1");

FIXTURE_EXPORT KorvaValue _fixture_reserved(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(-3);
}

FIXTURE_EXPORT void* PyInit_fixture(void) { return 0; }
FIXTURE_EXPORT uint32_t korva_python_bridge_abi(void) { return 311; }
FIXTURE_EXPORT uint32_t korva_abi_version(void) { return 1; }

/* Names that are not plain C identifiers. */
FIXTURE_EXPORT KorvaValue
fixture_mangled(const KorvaValue* args, uint64_t count) __asm__("_ZN7fixture4nodeEPK10KorvaValuem");
FIXTURE_EXPORT KorvaValue fixture_mangled(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(-4);
}
FIXTURE_EXPORT KorvaValue fixture_dollar(const KorvaValue* args,
                                         uint64_t count) __asm__("fixture$node");
FIXTURE_EXPORT KorvaValue fixture_dollar(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(-5);
}
FIXTURE_EXPORT KorvaValue fixture_dot(const KorvaValue* args,
                                      uint64_t count) __asm__("fixture.node");
FIXTURE_EXPORT KorvaValue fixture_dot(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(-6);
}

/* Data, not functions. */
FIXTURE_EXPORT const int fixture_table[4] = {1, 2, 3, 4};
FIXTURE_EXPORT int fixture_variable = 5;

/* --- Not exported at all. --- */

KorvaValue fixture_hidden(const KorvaValue* args, uint64_t count) {
  (void)args;
  (void)count;
  return korva_value_i64(-7);
}
