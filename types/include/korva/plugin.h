/* korva/plugin.h: the value boundary between korva-core and separately built libraries.
 *
 * Plain C11, usable from C and C++. Plug-in libraries, the Python bridge and the runtime all
 * include this one header: it fixes the 24-byte value (`KorvaValue`), the tag numbers, the
 * layout of every shared block, the boxed value and its interface table, the node-function
 * calling form, the lock word of CustomType/VecAny with its one locking algorithm, and inline
 * helpers to build, copy and release values. The C++ class `korva::CmTypes`
 * (korva/types/cm_types.hpp) holds exactly one `KorvaValue`, so an argument array of the
 * runtime is passed to a node function without copying.
 *
 * Memory contract (every library that builds or releases values follows it):
 *  - Shared blocks, element arrays, byte arrays and boxes are allocated with `malloc` (or
 *    `aligned_alloc` above 16-byte alignment) and freed with `free`. A capacity of 0 means no
 *    array was allocated and the pointer is not freed. A box whose table gives size 0 owns no
 *    memory and is not freed.
 *  - Every shared block starts with two 64-bit counters: `holders` at byte 0 (the number of
 *    values that hold the block) and `weak` at byte 8. A new block has both at 1. When
 *    `holders` drops to 0 the payload is destroyed and `weak` is decremented; when `weak`
 *    reaches 0 the block itself is freed.
 *  - Copying a value never copies its payload: it copies the 24 bytes and adds one holder.
 *    Releasing it removes the holder; the last holder destroys the payload.
 *  - Payloads are immutable once the value exists, except the boxed contents of CustomType
 *    and VecAny, which may change only under the exclusive lock of their lock word.
 *  - Node functions receive arguments owned by the caller: they read them during the call,
 *    keep no pointer into them, release none of them, and may keep copies. The returned
 *    value belongs to the caller.
 *  - A node function that fails throws a C++ exception derived from std::exception
 *    (`korva::NodeError` from korva/types/error.hpp); C code cannot fail a call.
 *
 * Memory ordering of the counters (all atomic accesses are GCC/Clang __atomic builtins on the
 * plain 64-bit fields, so C and C++ share one representation):
 *  - copy: relaxed fetch_add on `holders`. The copier already holds the block, so nothing it
 *    reads depends on the increment; a previous value above 2^63 - 1 aborts at once.
 *  - release: release fetch_sub on `holders`, publishing this holder's earlier reads and
 *    writes; the thread that takes it from 1 to 0 issues an acquire fence before it destroys
 *    the payload, so every other holder's accesses happen before the destruction. `weak` is
 *    decremented the same way before the block is freed.
 *  - lock word: see korva_lock_* below.
 */
#ifndef KORVA_PLUGIN_H
#define KORVA_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
#include <sched.h>
#include <time.h>
#else
#include <threads.h>
#include <time.h>
#endif

#ifdef __cplusplus
extern "C" {
#define KORVA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define KORVA_ALIGNOF(type) alignof(type)
#else
#define KORVA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define KORVA_ALIGNOF(type) _Alignof(type)
#endif

#define KORVA_INLINE static inline

/* ---------------------------------------------------------------------------------------
 * Tags: byte 0 of every value. 0-30 name the 31 kinds; 31 marks "no value" in an optional
 * slot and is never the tag of a real value.
 */
typedef enum KorvaTag {
  KORVA_TAG_BOOL = 0,
  KORVA_TAG_I8 = 1,
  KORVA_TAG_I16 = 2,
  KORVA_TAG_I32 = 3,
  KORVA_TAG_I64 = 4,
  KORVA_TAG_U8 = 5,
  KORVA_TAG_U16 = 6,
  KORVA_TAG_U32 = 7,
  KORVA_TAG_U64 = 8,
  KORVA_TAG_F32 = 9,
  KORVA_TAG_F64 = 10,
  KORVA_TAG_CHAR = 11,
  KORVA_TAG_USIZE = 12,
  KORVA_TAG_ISIZE = 13,
  KORVA_TAG_I128 = 14,
  KORVA_TAG_U128 = 15,
  KORVA_TAG_STRING = 16,
  KORVA_TAG_COMPLEX32 = 17,
  KORVA_TAG_COMPLEX64 = 18,
  KORVA_TAG_VEC_CMT = 19,
  KORVA_TAG_REF = 20,
  KORVA_TAG_RES = 21,
  KORVA_TAG_DEP = 22,
  KORVA_TAG_BARRIER = 23,
  KORVA_TAG_NONE = 24,
  KORVA_TAG_INIT = 25,
  KORVA_TAG_CUSTOM_TYPE = 26,
  KORVA_TAG_SLICED_TYPE = 27,
  KORVA_TAG_VEC_ANY = 28,
  KORVA_TAG_BYTES = 29,
  KORVA_TAG_ANY_HELD = 30,
  KORVA_TAG_NO_VALUE = 31
} KorvaTag;

/* Tags whose value holds a shared block at bytes 8-15. */
#define KORVA_SHARED_TAG_MASK                                                    \
  ((UINT32_C(1) << KORVA_TAG_I128) | (UINT32_C(1) << KORVA_TAG_U128) |           \
   (UINT32_C(1) << KORVA_TAG_STRING) | (UINT32_C(1) << KORVA_TAG_COMPLEX32) |    \
   (UINT32_C(1) << KORVA_TAG_COMPLEX64) | (UINT32_C(1) << KORVA_TAG_VEC_CMT) |   \
   (UINT32_C(1) << KORVA_TAG_BARRIER) | (UINT32_C(1) << KORVA_TAG_CUSTOM_TYPE) | \
   (UINT32_C(1) << KORVA_TAG_SLICED_TYPE) | (UINT32_C(1) << KORVA_TAG_VEC_ANY) | \
   (UINT32_C(1) << KORVA_TAG_BYTES) | (UINT32_C(1) << KORVA_TAG_ANY_HELD))

KORVA_INLINE int korva_tag_is_shared(uint8_t tag) {
  return tag < 32 && ((KORVA_SHARED_TAG_MASK >> tag) & 1u) != 0;
}

/* ---------------------------------------------------------------------------------------
 * The value: 24 bytes, 8-aligned, stride 24 in arrays. Each field sits at the offset the
 * kinds use; bytes a kind does not use carry nothing and may hold anything.
 *
 *   byte1   Bool (0 false, any other byte true), I8, U8
 *   bytes2  I16, U16
 *   bytes4  I32, U32, F32 (IEEE bits), Char (code point)
 *   bytes8  I64, U64, F64 (IEEE bits), Usize, Isize, Ref, Res, Dep (two's complement where
 *           signed); for the shared kinds the pointer to the shared block
 *   bytes16 String/Barrier: text length in bytes; SlicedType: pointer to the object's
 *           interface table; AnyHeld: direct pointer to the boxed value (KorvaBoxed)
 */
typedef struct KorvaValue {
  uint8_t tag;
  uint8_t byte1;
  uint16_t bytes2;
  uint32_t bytes4;
  uint64_t bytes8;
  uint64_t bytes16;
} KorvaValue;

KORVA_STATIC_ASSERT(sizeof(KorvaValue) == 24, "KorvaValue is 24 bytes");
KORVA_STATIC_ASSERT(KORVA_ALIGNOF(KorvaValue) == 8, "KorvaValue is 8-aligned");
KORVA_STATIC_ASSERT(offsetof(KorvaValue, tag) == 0, "tag at byte 0");
KORVA_STATIC_ASSERT(offsetof(KorvaValue, byte1) == 1, "byte payload at byte 1");
KORVA_STATIC_ASSERT(offsetof(KorvaValue, bytes2) == 2, "16-bit payload at byte 2");
KORVA_STATIC_ASSERT(offsetof(KorvaValue, bytes4) == 4, "32-bit payload at byte 4");
KORVA_STATIC_ASSERT(offsetof(KorvaValue, bytes8) == 8, "64-bit payload at byte 8");
KORVA_STATIC_ASSERT(offsetof(KorvaValue, bytes16) == 16, "second word at byte 16");
KORVA_STATIC_ASSERT(sizeof(void*) == 8, "64-bit platform");

/* ---------------------------------------------------------------------------------------
 * Shared blocks. Every block starts with the header; the payload follows at byte 16.
 */
typedef struct KorvaBlockHeader {
  uint64_t holders; /* values holding the block */
  uint64_t weak;    /* starts at 1, dropped once when holders reach 0; frees the block */
} KorvaBlockHeader;

KORVA_STATIC_ASSERT(sizeof(KorvaBlockHeader) == 16, "block header is 16 bytes");
KORVA_STATIC_ASSERT(offsetof(KorvaBlockHeader, holders) == 0, "holders at byte 0");
KORVA_STATIC_ASSERT(offsetof(KorvaBlockHeader, weak) == 8, "second counter at byte 8");

#define KORVA_BLOCK_PAYLOAD_OFFSET 16

/* I128, U128: two's complement for I128, low 64 bits first. */
typedef struct KorvaInt128Block {
  KorvaBlockHeader header;
  uint64_t lo;
  uint64_t hi;
} KorvaInt128Block;

/* String, Barrier: the header, then the UTF-8 bytes without terminator; the length lives in
 * the value (bytes16). */
typedef struct KorvaTextBlock {
  KorvaBlockHeader header;
} KorvaTextBlock;

typedef struct KorvaComplex32Block {
  KorvaBlockHeader header;
  float re;
  float im;
} KorvaComplex32Block;

typedef struct KorvaComplex64Block {
  KorvaBlockHeader header;
  double re;
  double im;
} KorvaComplex64Block;

/* VecCmt: elements are 24-byte values, owned by the block. */
typedef struct KorvaVecCmtBlock {
  KorvaBlockHeader header;
  uint64_t capacity;
  KorvaValue* data;
  uint64_t length;
} KorvaVecCmtBlock;

typedef struct KorvaBytesBlock {
  KorvaBlockHeader header;
  uint64_t capacity;
  uint8_t* data;
  uint64_t length;
} KorvaBytesBlock;

/* 128-bit identity of a boxed value's type: equal for one type in every library, different
 * for different types. */
typedef struct KorvaTypeId {
  uint64_t lo;
  uint64_t hi;
} KorvaTypeId;

/* Interface table of a boxed value. The first three entries are common to every interface
 * table of the system (boxed values and SlicedType objects): destroy releases what the object
 * owns (not the object's own memory; NULL means there is nothing to release), then its size
 * and alignment in bytes (an alignment of 0 counts as 1; one that is not a power of two is a
 * fatal error of the library that releases the value). */
typedef struct KorvaBoxVTable {
  void (*destroy)(void* object);
  size_t size;
  size_t align;
  KorvaTypeId (*type_id)(void);
} KorvaBoxVTable;

/* A boxed value: the object and its interface table. The object's memory is a malloc block
 * (aligned_alloc above 16-byte alignment) unless the table's size is 0. */
typedef struct KorvaBoxed {
  void* value;
  const KorvaBoxVTable* vtable;
} KorvaBoxed;

/* The common start of the interface table of a SlicedType object; libraries that exchange
 * SlicedType values append their own entries after these three. */
typedef struct KorvaSlicedVTable {
  void (*destroy)(void* object);
  size_t size;
  size_t align;
} KorvaSlicedVTable;

/* CustomType: the lock word, then the boxed value. An AnyHeld holds such a block and points
 * straight at `boxed`. */
typedef struct KorvaCustomTypeBlock {
  KorvaBlockHeader header;
  uint64_t lock;
  KorvaBoxed boxed;
} KorvaCustomTypeBlock;

/* VecAny: the lock word, then the array of boxed values it guards. */
typedef struct KorvaVecAnyBlock {
  KorvaBlockHeader header;
  uint64_t lock;
  uint64_t capacity;
  KorvaBoxed* data;
  uint64_t length;
} KorvaVecAnyBlock;

/* SlicedType: the header, then the object at byte 16 rounded up to its alignment. */
KORVA_INLINE size_t korva_sliced_object_offset(size_t align) {
  if (align < KORVA_BLOCK_PAYLOAD_OFFSET) return KORVA_BLOCK_PAYLOAD_OFFSET;
  return align; /* a power of two of at least 16 is a multiple of 16 */
}

KORVA_STATIC_ASSERT(offsetof(KorvaInt128Block, lo) == 16, "I128 low word at byte 16");
KORVA_STATIC_ASSERT(offsetof(KorvaInt128Block, hi) == 24, "I128 high word at byte 24");
KORVA_STATIC_ASSERT(sizeof(KorvaTextBlock) == 16, "text bytes at byte 16");
KORVA_STATIC_ASSERT(offsetof(KorvaComplex32Block, re) == 16, "C32 re at byte 16");
KORVA_STATIC_ASSERT(offsetof(KorvaComplex32Block, im) == 20, "C32 im at byte 20");
KORVA_STATIC_ASSERT(offsetof(KorvaComplex64Block, re) == 16, "C64 re at byte 16");
KORVA_STATIC_ASSERT(offsetof(KorvaComplex64Block, im) == 24, "C64 im at byte 24");
KORVA_STATIC_ASSERT(offsetof(KorvaVecCmtBlock, capacity) == 16, "VecCmt capacity at 16");
KORVA_STATIC_ASSERT(offsetof(KorvaVecCmtBlock, data) == 24, "VecCmt data at 24");
KORVA_STATIC_ASSERT(offsetof(KorvaVecCmtBlock, length) == 32, "VecCmt length at 32");
KORVA_STATIC_ASSERT(offsetof(KorvaBytesBlock, capacity) == 16, "Bytes capacity at 16");
KORVA_STATIC_ASSERT(offsetof(KorvaBytesBlock, data) == 24, "Bytes data at 24");
KORVA_STATIC_ASSERT(offsetof(KorvaBytesBlock, length) == 32, "Bytes length at 32");
KORVA_STATIC_ASSERT(sizeof(KorvaTypeId) == 16, "type identity is 128 bits");
KORVA_STATIC_ASSERT(offsetof(KorvaBoxVTable, destroy) == 0, "destroy first");
KORVA_STATIC_ASSERT(offsetof(KorvaBoxVTable, size) == 8, "size second");
KORVA_STATIC_ASSERT(offsetof(KorvaBoxVTable, align) == 16, "align third");
KORVA_STATIC_ASSERT(offsetof(KorvaBoxVTable, type_id) == 24, "type identity fourth");
KORVA_STATIC_ASSERT(sizeof(KorvaSlicedVTable) == 24, "sliced table common part");
KORVA_STATIC_ASSERT(sizeof(KorvaBoxed) == 16, "boxed value is two pointers");
KORVA_STATIC_ASSERT(offsetof(KorvaBoxed, vtable) == 8, "interface table after the value");
KORVA_STATIC_ASSERT(offsetof(KorvaCustomTypeBlock, lock) == 16, "CustomType lock at 16");
KORVA_STATIC_ASSERT(offsetof(KorvaCustomTypeBlock, boxed) == 24, "CustomType box at 24");
KORVA_STATIC_ASSERT(offsetof(KorvaVecAnyBlock, lock) == 16, "VecAny lock at 16");
KORVA_STATIC_ASSERT(offsetof(KorvaVecAnyBlock, capacity) == 24, "VecAny capacity at 24");
KORVA_STATIC_ASSERT(offsetof(KorvaVecAnyBlock, data) == 32, "VecAny data at 32");
KORVA_STATIC_ASSERT(offsetof(KorvaVecAnyBlock, length) == 40, "VecAny length at 40");

/* ---------------------------------------------------------------------------------------
 * Node-function calling form. `args` points at `count` values (count may be 0) owned by the
 * caller; the result is owned by the caller. The bulk form runs the instances [first, end)
 * of one node at once; its result is released unread.
 */
typedef KorvaValue (*KorvaNodeFn)(const KorvaValue* args, uint64_t count);
typedef KorvaValue (*KorvaBulkFn)(uint64_t first, uint64_t end, const KorvaValue* args,
                                  uint64_t count);

/* ---------------------------------------------------------------------------------------
 * Allocation following the memory contract. Memory that cannot be obtained ends the process
 * with the out-of-memory report.
 */
KORVA_INLINE void korva_out_of_memory(size_t size) {
  fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  fflush(stderr);
  abort();
}

KORVA_INLINE void* korva_alloc(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == NULL) korva_out_of_memory(size);
  return p;
}

/* `align` must be a power of two; above 16 the block comes from aligned_alloc, still freed
 * with free. */
KORVA_INLINE void* korva_alloc_aligned(size_t size, size_t align) {
  if (align <= 16) return korva_alloc(size);
  size_t rounded = (size + align - 1) & ~(align - 1);
  if (rounded < size) korva_out_of_memory(size);
  void* p = aligned_alloc(align, rounded == 0 ? align : rounded);
  if (p == NULL) korva_out_of_memory(size);
  return p;
}

KORVA_INLINE void korva_block_init(KorvaBlockHeader* h) {
  h->holders = 1;
  h->weak = 1;
}

/* ---------------------------------------------------------------------------------------
 * The lock word of CustomType and VecAny: one 8-byte atomic, 0 when unlocked.
 *   bit 63      an exclusive holder
 *   bit 62      a writer waits: new shared holders stand back so writers are not starved
 *   bits 0-61   number of shared holders
 * Acquisition is an acquire CAS / fetch_add, release is a release fetch_sub / fetch_and, so
 * everything written under the exclusive lock is visible to the next holder of either kind.
 * Waiting spins with the pause hint for 64 rounds (about 2-10 us at 30-150 ns per pause),
 * then yields 16 times, then sleeps 50 us per round; there is no time-out.
 */
#define KORVA_LOCK_EXCLUSIVE (UINT64_C(1) << 63)
#define KORVA_LOCK_WRITER_WAITING (UINT64_C(1) << 62)
#define KORVA_LOCK_READER_MASK (KORVA_LOCK_WRITER_WAITING - 1)

KORVA_INLINE void korva_lock_backoff(uint32_t* round) {
  if (*round < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  } else if (*round < 80) {
#ifdef __cplusplus
    sched_yield();
#else
    thrd_yield();
#endif
  } else {
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = 50000;
#ifdef __cplusplus
    nanosleep(&ts, NULL);
#else
    thrd_sleep(&ts, NULL);
#endif
  }
  if (*round < UINT32_MAX) ++*round;
}

KORVA_INLINE int korva_lock_try_shared(uint64_t* lock) {
  uint64_t s = __atomic_load_n(lock, __ATOMIC_RELAXED);
  while ((s & (KORVA_LOCK_EXCLUSIVE | KORVA_LOCK_WRITER_WAITING)) == 0 &&
         (s & KORVA_LOCK_READER_MASK) != KORVA_LOCK_READER_MASK) {
    if (__atomic_compare_exchange_n(lock, &s, s + 1, 1, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return 1;
    }
  }
  return 0;
}

KORVA_INLINE void korva_lock_shared(uint64_t* lock) {
  uint32_t round = 0;
  while (!korva_lock_try_shared(lock)) korva_lock_backoff(&round);
}

KORVA_INLINE void korva_unlock_shared(uint64_t* lock) {
  __atomic_fetch_sub(lock, 1, __ATOMIC_RELEASE);
}

KORVA_INLINE int korva_lock_try_exclusive(uint64_t* lock) {
  uint64_t s = __atomic_load_n(lock, __ATOMIC_RELAXED);
  while ((s & ~KORVA_LOCK_WRITER_WAITING) == 0) {
    /* Taking the lock clears the waiting bit; other waiting writers set it again. */
    if (__atomic_compare_exchange_n(lock, &s, KORVA_LOCK_EXCLUSIVE, 1, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return 1;
    }
  }
  return 0;
}

KORVA_INLINE void korva_lock_exclusive(uint64_t* lock) {
  uint32_t round = 0;
  while (!korva_lock_try_exclusive(lock)) {
    if ((__atomic_load_n(lock, __ATOMIC_RELAXED) & KORVA_LOCK_WRITER_WAITING) == 0) {
      __atomic_fetch_or(lock, KORVA_LOCK_WRITER_WAITING, __ATOMIC_RELAXED);
    }
    korva_lock_backoff(&round);
  }
}

KORVA_INLINE void korva_unlock_exclusive(uint64_t* lock) {
  /* Keeps a waiting bit that another writer set meanwhile. */
  __atomic_fetch_and(lock, ~KORVA_LOCK_EXCLUSIVE, __ATOMIC_RELEASE);
}

/* ---------------------------------------------------------------------------------------
 * Reading values.
 */
KORVA_INLINE KorvaBlockHeader* korva_value_block(const KorvaValue* v) {
  return (KorvaBlockHeader*)(uintptr_t)v->bytes8;
}

KORVA_INLINE float korva_value_get_f32(const KorvaValue* v) {
  float f;
  memcpy(&f, &v->bytes4, sizeof f);
  return f;
}

KORVA_INLINE double korva_value_get_f64(const KorvaValue* v) {
  double d;
  memcpy(&d, &v->bytes8, sizeof d);
  return d;
}

/* String/Barrier: the text bytes (not terminated) and their length. */
KORVA_INLINE const char* korva_value_text(const KorvaValue* v, size_t* length) {
  *length = (size_t)v->bytes16;
  return (const char*)korva_value_block(v) + KORVA_BLOCK_PAYLOAD_OFFSET;
}

KORVA_INLINE KorvaVecCmtBlock* korva_value_vec_cmt_block(const KorvaValue* v) {
  return (KorvaVecCmtBlock*)korva_value_block(v);
}

KORVA_INLINE KorvaBytesBlock* korva_value_bytes_block(const KorvaValue* v) {
  return (KorvaBytesBlock*)korva_value_block(v);
}

KORVA_INLINE KorvaCustomTypeBlock* korva_value_custom_type_block(const KorvaValue* v) {
  return (KorvaCustomTypeBlock*)korva_value_block(v);
}

KORVA_INLINE KorvaVecAnyBlock* korva_value_vec_any_block(const KorvaValue* v) {
  return (KorvaVecAnyBlock*)korva_value_block(v);
}

/* AnyHeld: the boxed value, read without the lock. */
KORVA_INLINE const KorvaBoxed* korva_value_any_held_boxed(const KorvaValue* v) {
  return (const KorvaBoxed*)(uintptr_t)v->bytes16;
}

/* ---------------------------------------------------------------------------------------
 * Building values. Inline kinds first; unused bytes are zeroed.
 */
KORVA_INLINE KorvaValue korva_value_empty(uint8_t tag) {
  KorvaValue v;
  memset(&v, 0, sizeof v);
  v.tag = tag;
  return v;
}

KORVA_INLINE KorvaValue korva_value_none(void) { return korva_value_empty(KORVA_TAG_NONE); }
KORVA_INLINE KorvaValue korva_value_init(void) { return korva_value_empty(KORVA_TAG_INIT); }

KORVA_INLINE KorvaValue korva_value_bool(int b) {
  KorvaValue v = korva_value_empty(KORVA_TAG_BOOL);
  v.byte1 = b ? 1 : 0;
  return v;
}

KORVA_INLINE KorvaValue korva_value_u8_tagged(uint8_t tag, uint8_t x) {
  KorvaValue v = korva_value_empty(tag);
  v.byte1 = x;
  return v;
}

KORVA_INLINE KorvaValue korva_value_u16_tagged(uint8_t tag, uint16_t x) {
  KorvaValue v = korva_value_empty(tag);
  v.bytes2 = x;
  return v;
}

KORVA_INLINE KorvaValue korva_value_u32_tagged(uint8_t tag, uint32_t x) {
  KorvaValue v = korva_value_empty(tag);
  v.bytes4 = x;
  return v;
}

KORVA_INLINE KorvaValue korva_value_u64_tagged(uint8_t tag, uint64_t x) {
  KorvaValue v = korva_value_empty(tag);
  v.bytes8 = x;
  return v;
}

KORVA_INLINE KorvaValue korva_value_i8(int8_t x) {
  return korva_value_u8_tagged(KORVA_TAG_I8, (uint8_t)x);
}
KORVA_INLINE KorvaValue korva_value_u8(uint8_t x) { return korva_value_u8_tagged(KORVA_TAG_U8, x); }
KORVA_INLINE KorvaValue korva_value_i16(int16_t x) {
  return korva_value_u16_tagged(KORVA_TAG_I16, (uint16_t)x);
}
KORVA_INLINE KorvaValue korva_value_u16(uint16_t x) {
  return korva_value_u16_tagged(KORVA_TAG_U16, x);
}
KORVA_INLINE KorvaValue korva_value_i32(int32_t x) {
  return korva_value_u32_tagged(KORVA_TAG_I32, (uint32_t)x);
}
KORVA_INLINE KorvaValue korva_value_u32(uint32_t x) {
  return korva_value_u32_tagged(KORVA_TAG_U32, x);
}
KORVA_INLINE KorvaValue korva_value_char(uint32_t code_point) {
  return korva_value_u32_tagged(KORVA_TAG_CHAR, code_point);
}
KORVA_INLINE KorvaValue korva_value_i64(int64_t x) {
  return korva_value_u64_tagged(KORVA_TAG_I64, (uint64_t)x);
}
KORVA_INLINE KorvaValue korva_value_u64(uint64_t x) {
  return korva_value_u64_tagged(KORVA_TAG_U64, x);
}
KORVA_INLINE KorvaValue korva_value_usize(uint64_t x) {
  return korva_value_u64_tagged(KORVA_TAG_USIZE, x);
}
KORVA_INLINE KorvaValue korva_value_isize(int64_t x) {
  return korva_value_u64_tagged(KORVA_TAG_ISIZE, (uint64_t)x);
}
KORVA_INLINE KorvaValue korva_value_ref(uint64_t x) {
  return korva_value_u64_tagged(KORVA_TAG_REF, x);
}
KORVA_INLINE KorvaValue korva_value_res(uint64_t x) {
  return korva_value_u64_tagged(KORVA_TAG_RES, x);
}
KORVA_INLINE KorvaValue korva_value_dep(uint64_t x) {
  return korva_value_u64_tagged(KORVA_TAG_DEP, x);
}

KORVA_INLINE KorvaValue korva_value_f32(float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  return korva_value_u32_tagged(KORVA_TAG_F32, bits);
}

KORVA_INLINE KorvaValue korva_value_f64(double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return korva_value_u64_tagged(KORVA_TAG_F64, bits);
}

KORVA_INLINE KorvaValue korva_value_with_block(uint8_t tag, void* block, uint64_t second) {
  KorvaValue v = korva_value_empty(tag);
  v.bytes8 = (uint64_t)(uintptr_t)block;
  v.bytes16 = second;
  return v;
}

/* I128/U128 from the low and high 64 bits. */
KORVA_INLINE KorvaValue korva_value_int128_tagged(uint8_t tag, uint64_t lo, uint64_t hi) {
  KorvaInt128Block* b = (KorvaInt128Block*)korva_alloc(sizeof *b);
  korva_block_init(&b->header);
  b->lo = lo;
  b->hi = hi;
  return korva_value_with_block(tag, b, 0);
}
KORVA_INLINE KorvaValue korva_value_i128(uint64_t lo, uint64_t hi) {
  return korva_value_int128_tagged(KORVA_TAG_I128, lo, hi);
}
KORVA_INLINE KorvaValue korva_value_u128(uint64_t lo, uint64_t hi) {
  return korva_value_int128_tagged(KORVA_TAG_U128, lo, hi);
}

/* String/Barrier: copies `length` bytes of UTF-8 text. */
KORVA_INLINE KorvaValue korva_value_text_tagged(uint8_t tag, const char* text, size_t length) {
  if (length > SIZE_MAX - KORVA_BLOCK_PAYLOAD_OFFSET) korva_out_of_memory(length);
  KorvaTextBlock* b = (KorvaTextBlock*)korva_alloc(KORVA_BLOCK_PAYLOAD_OFFSET + length);
  korva_block_init(&b->header);
  if (length != 0) memcpy((char*)b + KORVA_BLOCK_PAYLOAD_OFFSET, text, length);
  return korva_value_with_block(tag, b, (uint64_t)length);
}
KORVA_INLINE KorvaValue korva_value_string(const char* text, size_t length) {
  return korva_value_text_tagged(KORVA_TAG_STRING, text, length);
}
KORVA_INLINE KorvaValue korva_value_barrier(const char* text, size_t length) {
  return korva_value_text_tagged(KORVA_TAG_BARRIER, text, length);
}

KORVA_INLINE KorvaValue korva_value_complex32(float re, float im) {
  KorvaComplex32Block* b = (KorvaComplex32Block*)korva_alloc(sizeof *b);
  korva_block_init(&b->header);
  b->re = re;
  b->im = im;
  return korva_value_with_block(KORVA_TAG_COMPLEX32, b, 0);
}

KORVA_INLINE KorvaValue korva_value_complex64(double re, double im) {
  KorvaComplex64Block* b = (KorvaComplex64Block*)korva_alloc(sizeof *b);
  korva_block_init(&b->header);
  b->re = re;
  b->im = im;
  return korva_value_with_block(KORVA_TAG_COMPLEX64, b, 0);
}

/* VecCmt owning an element array allocated with malloc (NULL when capacity is 0): the
 * `length` first elements move into the value. */
KORVA_INLINE KorvaValue korva_value_vec_cmt_adopt(KorvaValue* data, uint64_t length,
                                                  uint64_t capacity) {
  KorvaVecCmtBlock* b = (KorvaVecCmtBlock*)korva_alloc(sizeof *b);
  korva_block_init(&b->header);
  b->capacity = capacity;
  b->data = data;
  b->length = length;
  return korva_value_with_block(KORVA_TAG_VEC_CMT, b, 0);
}

/* VecCmt of `length` values moved out of `items` (the caller no longer releases them). */
KORVA_INLINE KorvaValue korva_value_vec_cmt_take(KorvaValue* items, size_t length) {
  KorvaValue* data = NULL;
  if (length != 0) {
    if (length > SIZE_MAX / sizeof(KorvaValue)) korva_out_of_memory(length);
    data = (KorvaValue*)korva_alloc(length * sizeof(KorvaValue));
    memcpy(data, items, length * sizeof(KorvaValue));
  }
  return korva_value_vec_cmt_adopt(data, length, length);
}

/* Bytes owning a byte array allocated with malloc (NULL when capacity is 0). */
KORVA_INLINE KorvaValue korva_value_bytes_adopt(uint8_t* data, uint64_t length, uint64_t capacity) {
  KorvaBytesBlock* b = (KorvaBytesBlock*)korva_alloc(sizeof *b);
  korva_block_init(&b->header);
  b->capacity = capacity;
  b->data = data;
  b->length = length;
  return korva_value_with_block(KORVA_TAG_BYTES, b, 0);
}

KORVA_INLINE KorvaValue korva_value_bytes_copy(const void* bytes, size_t length) {
  uint8_t* data = NULL;
  if (length != 0) {
    data = (uint8_t*)korva_alloc(length);
    memcpy(data, bytes, length);
  }
  return korva_value_bytes_adopt(data, length, length);
}

/* CustomType around a boxed value; the block starts unlocked. */
KORVA_INLINE KorvaValue korva_value_custom_type(void* value, const KorvaBoxVTable* vtable) {
  KorvaCustomTypeBlock* b = (KorvaCustomTypeBlock*)korva_alloc(sizeof *b);
  korva_block_init(&b->header);
  b->lock = 0;
  b->boxed.value = value;
  b->boxed.vtable = vtable;
  return korva_value_with_block(KORVA_TAG_CUSTOM_TYPE, b, 0);
}

/* SlicedType: allocates the block with room for an object of the table's size and alignment
 * and stores the object's address in `*object`; the caller constructs the object there
 * before the value is used. */
KORVA_INLINE size_t korva_checked_align(size_t align);
KORVA_INLINE KorvaValue korva_value_sliced_type(const KorvaSlicedVTable* vtable, void** object) {
  size_t align = korva_checked_align(vtable->align);
  size_t offset = korva_sliced_object_offset(align);
  if (vtable->size > SIZE_MAX - offset) korva_out_of_memory(vtable->size);
  KorvaBlockHeader* h = (KorvaBlockHeader*)korva_alloc_aligned(offset + vtable->size, align);
  korva_block_init(h);
  *object = (char*)h + offset;
  return korva_value_with_block(KORVA_TAG_SLICED_TYPE, h, (uint64_t)(uintptr_t)vtable);
}

/* ---------------------------------------------------------------------------------------
 * Copy and release.
 */
KORVA_INLINE void korva_block_acquire(KorvaBlockHeader* h) {
  uint64_t old = __atomic_fetch_add(&h->holders, 1, __ATOMIC_RELAXED);
  if (old > (uint64_t)INT64_MAX) abort();
}

/* A new value sharing the payload of `v`. */
KORVA_INLINE KorvaValue korva_value_copy(const KorvaValue* v) {
  if (korva_tag_is_shared(v->tag)) korva_block_acquire(korva_value_block(v));
  return *v;
}

/* AnyHeld from a CustomType: one more holder of its block and a direct pointer to its boxed
 * value. */
KORVA_INLINE KorvaValue korva_value_any_held(const KorvaValue* custom_type) {
  KorvaCustomTypeBlock* b = korva_value_custom_type_block(custom_type);
  korva_block_acquire(&b->header);
  return korva_value_with_block(KORVA_TAG_ANY_HELD, b, (uint64_t)(uintptr_t)&b->boxed);
}

/* Removes one holder; true when it was the last one and the caller must destroy the
 * payload. */
KORVA_INLINE int korva_block_drop_holder(KorvaBlockHeader* h) {
#if defined(__SANITIZE_THREAD__)
  /* ThreadSanitizer does not model fences: an acq_rel decrement gives it the same edge. */
  return __atomic_fetch_sub(&h->holders, 1, __ATOMIC_ACQ_REL) == 1;
#else
  if (__atomic_fetch_sub(&h->holders, 1, __ATOMIC_RELEASE) != 1) return 0;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return 1;
#endif
}

/* After the payload is destroyed: drops the second counter and frees the block at 0. */
KORVA_INLINE void korva_block_drop_weak(KorvaBlockHeader* h) {
#if defined(__SANITIZE_THREAD__)
  if (__atomic_fetch_sub(&h->weak, 1, __ATOMIC_ACQ_REL) != 1) return;
#else
  if (__atomic_fetch_sub(&h->weak, 1, __ATOMIC_RELEASE) != 1) return;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
  free(h);
}

/* What a library does with an interface table whose alignment is not a power of two: such a
 * table describes no object, and release cannot report an error. NULL aborts at once; the
 * C++ value model passes a function that writes the fatal report first. It must not return
 * (the process aborts if it does). */
typedef void (*KorvaBadAlignmentFn)(size_t align);

/* An alignment of 0 counts as 1; anything else that is not a power of two ends the process
 * through `on_bad` (see KorvaBadAlignmentFn). */
KORVA_INLINE size_t korva_align_or_fail(size_t align, KorvaBadAlignmentFn on_bad) {
  if (align == 0) return 1;
  if ((align & (align - 1)) != 0) {
    if (on_bad != NULL) on_bad(align);
    abort();
  }
  return align;
}

KORVA_INLINE size_t korva_checked_align(size_t align) { return korva_align_or_fail(align, NULL); }

KORVA_INLINE void korva_boxed_destroy_with(const KorvaBoxed* boxed, KorvaBadAlignmentFn on_bad) {
  const KorvaBoxVTable* vt = boxed->vtable;
  korva_align_or_fail(vt->align, on_bad);
  if (vt->destroy != NULL) vt->destroy(boxed->value);
  if (vt->size != 0) free(boxed->value);
}

KORVA_INLINE void korva_boxed_destroy(const KorvaBoxed* boxed) {
  korva_boxed_destroy_with(boxed, NULL);
}

/* Destroys the payload of a block that holds no values (every shared kind but VecCmt). */
KORVA_INLINE void korva_block_destroy_flat_payload(uint8_t tag, KorvaBlockHeader* h,
                                                   uint64_t second, KorvaBadAlignmentFn on_bad) {
  switch (tag) {
    case KORVA_TAG_BYTES: {
      KorvaBytesBlock* b = (KorvaBytesBlock*)h;
      if (b->capacity != 0) free(b->data);
      break;
    }
    case KORVA_TAG_CUSTOM_TYPE:
    case KORVA_TAG_ANY_HELD:
      korva_boxed_destroy_with(&((KorvaCustomTypeBlock*)h)->boxed, on_bad);
      break;
    case KORVA_TAG_VEC_ANY: {
      KorvaVecAnyBlock* b = (KorvaVecAnyBlock*)h;
      for (uint64_t i = 0; i < b->length; ++i) korva_boxed_destroy_with(&b->data[i], on_bad);
      if (b->capacity != 0) free(b->data);
      break;
    }
    case KORVA_TAG_SLICED_TYPE: {
      const KorvaSlicedVTable* vt = (const KorvaSlicedVTable*)(uintptr_t)second;
      size_t align = korva_align_or_fail(vt->align, on_bad);
      if (vt->destroy != NULL) vt->destroy((char*)h + korva_sliced_object_offset(align));
      break;
    }
    default: /* I128, U128, String, Barrier, Complex32, Complex64: plain memory */
      break;
  }
}

/* Bit 0 of the parent link kept in a VecCmt block under release: its element array is
 * freed (the capacity was not 0). Blocks are at least 8-aligned, so the bit is free. */
#define KORVA_RELEASE_OWNS_ARRAY UINT64_C(1)

/* The one release of a payload: the last holder of block `h` (the block of a value with tag
 * `tag` and second word `second`) left. Destroys the payload, releasing nested values in
 * order, then drops the second counter of each block it finished.
 *
 * A VecCmt may nest to any depth, so the walk keeps no stack and allocates nothing: a VecCmt
 * whose last holder left stores its walk state in its own header, which nobody else reads
 * any more: `holders` holds the index of the next element to release and `capacity` the
 * address of the VecCmt it was found in (NULL at the top) with KORVA_RELEASE_OWNS_ARRAY set
 * when its array is to be freed. Meeting a nested VecCmt whose last holder left suspends the
 * current block and continues in the nested one; a finished block frees its array, puts
 * `holders` back to 0 and resumes its parent. The order is that of releasing each element in
 * turn, each nested value before the next element. */
KORVA_INLINE void korva_block_release_last(uint8_t tag, KorvaBlockHeader* h, uint64_t second,
                                           KorvaBadAlignmentFn on_bad) {
  if (tag != KORVA_TAG_VEC_CMT) {
    korva_block_destroy_flat_payload(tag, h, second, on_bad);
    korva_block_drop_weak(h);
    return;
  }
  KorvaVecCmtBlock* b = (KorvaVecCmtBlock*)h;
  b->capacity = b->capacity != 0 ? KORVA_RELEASE_OWNS_ARRAY : 0;
  b->header.holders = 0;
  while (b != NULL) {
    uint64_t i = b->header.holders;
    if (i < b->length) {
      const KorvaValue* e = &b->data[i];
      b->header.holders = i + 1;
      if (!korva_tag_is_shared(e->tag)) continue;
      KorvaBlockHeader* eh = korva_value_block(e);
      if (!korva_block_drop_holder(eh)) continue;
      if (e->tag != KORVA_TAG_VEC_CMT) {
        korva_block_destroy_flat_payload(e->tag, eh, e->bytes16, on_bad);
        korva_block_drop_weak(eh);
        continue;
      }
      KorvaVecCmtBlock* child = (KorvaVecCmtBlock*)eh;
      child->capacity =
          (uint64_t)(uintptr_t)b | (child->capacity != 0 ? KORVA_RELEASE_OWNS_ARRAY : 0);
      child->header.holders = 0;
      b = child;
      continue;
    }
    uint64_t link = b->capacity;
    KorvaVecCmtBlock* parent = (KorvaVecCmtBlock*)(uintptr_t)(link & ~KORVA_RELEASE_OWNS_ARRAY);
    if ((link & KORVA_RELEASE_OWNS_ARRAY) != 0) free(b->data);
    b->header.holders = 0;
    korva_block_drop_weak(&b->header);
    b = parent;
  }
}

/* Gives up the holder of `v` and leaves None behind. */
KORVA_INLINE void korva_value_release(KorvaValue* v) {
  uint8_t tag = v->tag;
  if (korva_tag_is_shared(tag)) {
    KorvaBlockHeader* h = korva_value_block(v);
    if (korva_block_drop_holder(h)) korva_block_release_last(tag, h, v->bytes16, NULL);
  }
  *v = korva_value_none();
}

/* A 128-bit identity from a type name (FNV-1a, 128 bits): libraries that agree on a name
 * agree on the identity. */
KORVA_INLINE KorvaTypeId korva_type_id_from_name(const char* name) {
  /* offset basis 0x6c62272e07bb014262b821756295c58d, prime 2^88 + 0x13b */
  uint64_t hi = UINT64_C(0x6c62272e07bb0142), lo = UINT64_C(0x62b821756295c58d);
  for (const unsigned char* p = (const unsigned char*)name; *p != 0; ++p) {
    lo ^= *p;
    /* (hi:lo) * (2^88 + 0x13b) mod 2^128 */
    uint64_t lo_lo = (lo & 0xffffffffu) * 0x13bu;
    uint64_t lo_hi = (lo >> 32) * 0x13bu;
    uint64_t new_lo = lo_lo + (lo_hi << 32);
    uint64_t carry = (new_lo < lo_lo) ? 1 : 0;
    uint64_t new_hi = hi * 0x13bu + (lo_hi >> 32) + carry + (lo << 24);
    hi = new_hi;
    lo = new_lo;
  }
  KorvaTypeId id;
  id.lo = lo;
  id.hi = hi;
  return id;
}

KORVA_INLINE int korva_type_id_equal(KorvaTypeId a, KorvaTypeId b) {
  return a.lo == b.lo && a.hi == b.hi;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KORVA_PLUGIN_H */
