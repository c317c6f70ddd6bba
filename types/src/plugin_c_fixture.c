/*
 * Builds values through the C interface of korva/plugin.h and turns values it is given into text.
 * The builders hand their result to the caller, who must release it once. The two node functions
 * only borrow their arguments: one writes them into a fixed buffer, walking nested vectors by
 * recursion, and the other keeps copies. Boxed integers carry a pointer to a counter owned by the
 * caller, which shows when the library destroys them.
 */
#include "plugin_c_fixture.h"

#include <stdio.h>
#include <string.h>

typedef struct CountedInt {
  /* Borrowed from the caller, so the int must outlive every value that shares this object. */
  int* destroyed;
  int payload;
} CountedInt;

/* The cast and -> bind before * and ++, so this raises the caller's counter and not the pointer.
   The object itself is not freed here. */
static void counted_destroy(void* object) { ++*((CountedInt*)object)->destroyed; }

KorvaTypeId c_fixture_custom_type_id(void) {
  return korva_type_id_from_name("c_fixture::CountedInt");
}

/* Static because the boxed values refer to this table by address for as long as they live. */
static const KorvaBoxVTable kCountedTable = {counted_destroy, sizeof(CountedInt),
                                             _Alignof(CountedInt), c_fixture_custom_type_id};

/* Six bytes: three letters, two for the accented one and one for the newline. The length counts
   bytes, not characters. */
KorvaValue c_fixture_string(void) { return korva_value_string("caf\xc3\xa9\n", 6); }

KorvaValue c_fixture_barrier(void) { return korva_value_barrier("stage-2", 7); }

KorvaValue c_fixture_bytes(void) {
  uint8_t* data = (uint8_t*)korva_alloc(8);
  for (int i = 0; i < 5; ++i) data[i] = (uint8_t)(i + 1);
  /* Length 5 and capacity 8: the buffer itself is handed over, so it must not be freed or used
     here afterwards. */
  return korva_value_bytes_adopt(data, 5, 8);
}

KorvaValue c_fixture_nested(void) {
  KorvaValue inner[2];
  inner[0] = korva_value_string("in", 2);
  inner[1] = korva_value_u8(7);
  KorvaValue outer[3];
  outer[0] = korva_value_i32(1);
  /* The vector takes over the elements, so the local array must not be released afterwards. */
  outer[1] = korva_value_vec_cmt_take(inner, 2);
  outer[2] = korva_value_vec_cmt_take(NULL, 0);
  return korva_value_vec_cmt_take(outer, 3);
}

/* Wraps from the inside out in a loop, so depth costs no stack. Depth 2 without a counter gives
   [2, [1, 0, "s"], "s"], and depth 0 gives the bare core. */
KorvaValue c_fixture_deep(uint64_t depth, int* destroyed) {
  KorvaValue v = destroyed != NULL ? c_fixture_custom(destroyed, 0) : korva_value_i32(0);
  for (uint64_t level = 1; level <= depth; ++level) {
    KorvaValue items[3];
    items[0] = korva_value_i32((int32_t)level);
    items[1] = v;
    items[2] = korva_value_string("s", 1);
    v = korva_value_vec_cmt_take(items, 3);
  }
  return v;
}

void c_fixture_release(KorvaValue* value) { korva_value_release(value); }

/* Low half first, then high: in two's complement -2 is all ones except the lowest bit. */
KorvaValue c_fixture_i128(void) { return korva_value_i128(UINT64_MAX - 1, UINT64_MAX); }

KorvaValue c_fixture_complex64(void) { return korva_value_complex64(1.5, -2.25); }

KorvaValue c_fixture_custom(int* destroyed, int payload) {
  CountedInt* object = (CountedInt*)korva_alloc(sizeof *object);
  object->destroyed = destroyed;
  object->payload = payload;
  return korva_value_custom_type(object, &kCountedTable);
}

/* Appends to a fixed buffer; the fixture's texts are short. */
typedef struct Text {
  char buf[1024];
  size_t len;
} Text;

/* Cuts off what does not fit: with len at 1020, ten bytes become four. len therefore never passes
   the buffer size and the subtraction cannot wrap. */
static void put(Text* t, const char* s, size_t n) {
  if (n > sizeof t->buf - t->len) n = sizeof t->buf - t->len;
  memcpy(t->buf + t->len, s, n);
  t->len += n;
}

static void putf(Text* t, const char* format, long long a, long long b) {
  char tmp[64];
  int n = snprintf(tmp, sizeof tmp, format, a, b);
  /* snprintf returns the length it wanted, which can exceed tmp, so the count is capped at 63. A
     negative result adds nothing. */
  if (n > 0) put(t, tmp, (size_t)n < sizeof tmp ? (size_t)n : sizeof tmp - 1);
}

/* The type id is compared before the cast, since the box may hold another type. That case gives
   -1. */
static int boxed_payload(const KorvaBoxed* boxed) {
  KorvaTypeId want = c_fixture_custom_type_id();
  if (!korva_type_id_equal(boxed->vtable->type_id(), want)) return -1;
  return ((const CountedInt*)boxed->value)->payload;
}

static void describe(Text* t, const KorvaValue* v) {
  switch (v->tag) {
    case KORVA_TAG_BOOL:
      putf(t, "Bool:%lld", v->byte1 != 0, 0);
      break;
    case KORVA_TAG_I32:
      putf(t, "I32:%lld", (int32_t)v->bytes4, 0);
      break;
    case KORVA_TAG_U8:
      putf(t, "U8:%lld", v->byte1, 0);
      break;
    case KORVA_TAG_I64:
      putf(t, "I64:%lld", (long long)(int64_t)v->bytes8, 0);
      break;
    case KORVA_TAG_F64:
      /* Scaling by 4 keeps quarters exact as integers: 2.5 prints as 10. */
      putf(t, "F64x4:%lld", (long long)(korva_value_get_f64(v) * 4), 0);
      break;
    case KORVA_TAG_STRING:
    case KORVA_TAG_BARRIER: {
      size_t n;
      const char* s = korva_value_text(v, &n);
      const char* label = v->tag == KORVA_TAG_STRING ? "String:" : "Barrier:";
      put(t, label, strlen(label));
      put(t, s, n);
      break;
    }
    case KORVA_TAG_U128: {
      const KorvaInt128Block* b = (const KorvaInt128Block*)korva_value_block(v);
      putf(t, "U128:%lld,%lld", (long long)b->lo, (long long)b->hi);
      break;
    }
    case KORVA_TAG_COMPLEX32: {
      const KorvaComplex32Block* b = (const KorvaComplex32Block*)korva_value_block(v);
      putf(t, "Complex32x2:%lld,%lld", (long long)(b->re * 2), (long long)(b->im * 2));
      break;
    }
    case KORVA_TAG_BYTES: {
      const KorvaBytesBlock* b = korva_value_bytes_block(v);
      putf(t, "Bytes:%lld", (long long)b->length, 0);
      for (uint64_t i = 0; i < b->length; ++i) putf(t, ",%lld", b->data[i], 0);
      break;
    }
    case KORVA_TAG_VEC_CMT: {
      const KorvaVecCmtBlock* b = korva_value_vec_cmt_block(v);
      put(t, "[", 1);
      for (uint64_t i = 0; i < b->length; ++i) {
        if (i != 0) put(t, " ", 1);
        describe(t, &b->data[i]);
      }
      put(t, "]", 1);
      break;
    }
    case KORVA_TAG_CUSTOM_TYPE: {
      KorvaCustomTypeBlock* b = korva_value_custom_type_block(v);
      /* The box is read only while the shared lock is held, and the lock is released before
         leaving the case. */
      korva_lock_shared(&b->lock);
      putf(t, "Custom:%lld", boxed_payload(&b->boxed), 0);
      korva_unlock_shared(&b->lock);
      break;
    }
    case KORVA_TAG_ANY_HELD:
      putf(t, "AnyHeld:%lld", boxed_payload(korva_value_any_held_boxed(v)), 0);
      break;
    case KORVA_TAG_NONE:
      put(t, "None", 4);
      break;
    default:
      putf(t, "tag%lld", v->tag, 0);
      break;
  }
}

KorvaValue c_fixture_describe(const KorvaValue* args, uint64_t count) {
  Text t;
  t.len = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (i != 0) put(&t, ";", 1);
    describe(&t, &args[i]);
  }
  return korva_value_string(t.buf, t.len);
}

KorvaValue c_fixture_keep_copies(const KorvaValue* args, uint64_t count) {
  KorvaValue* copies = count == 0 ? NULL : (KorvaValue*)korva_alloc(count * sizeof(KorvaValue));
  for (uint64_t i = 0; i < count; ++i) copies[i] = korva_value_copy(&args[i]);
  /* Adopts the array itself, with length and capacity both equal to count. For no arguments that
     is NULL with zeros. */
  KorvaValue result = korva_value_vec_cmt_adopt(copies, count, count);
  /* A copy taken and released again must leave the caller's values untouched. */
  if (count != 0) {
    KorvaValue extra = korva_value_copy(&args[0]);
    korva_value_release(&extra);
  }
  return result;
}
