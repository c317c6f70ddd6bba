/*
 * Turns a Python object into a runtime value and back. `make_handle` moves one strong reference
 * into a custom-type box, whose table gives that reference up on destroy. `held_object` checks the
 * box's table before it reads the pointer, then returns a reference of its own; a mismatch ends in
 * `fail_slot`.
 */
#include "py_object_ref.hpp"

#include <cstdio>
#include <string>

#include "bridge_error.hpp"
#include "interpreter_guard.hpp"

namespace korva::python_bridge {

namespace {

KorvaTypeId compute_type_id() noexcept {
  // A string_view promises no terminating null, so a temporary std::string supplies one; it lives
  // until the call returns.
  return korva_type_id_from_name(std::string(kPyObjectRefTypeName).c_str());
}

KorvaTypeId py_object_ref_type_id() {
  static const KorvaTypeId id = compute_type_id();
  return id;
}

void destroy_py_object_ref(void* object) { release_reference(static_cast<PyObject*>(object)); }

const KorvaBoxVTable kPyObjectRefVTable = {
    &destroy_py_object_ref,
    0,  // the reference is the box: nothing to free after destroy
    1,
    &py_object_ref_type_id,
};

// A box made by another loaded copy of the bridge has its own table but the same identity.
bool holds_py_object(const KorvaBoxed& boxed) {
  const KorvaBoxVTable* table = boxed.vtable;
  if (table == &kPyObjectRefVTable) return true;
  // A box with no table or no `type_id` entry counts as a mismatch.
  return table != nullptr && table->type_id != nullptr &&
         korva_type_id_equal(table->type_id(), py_object_ref_type_id());
}

[[noreturn]] void fail_slot(SlotRole role) {
  std::string text = role == SlotRole::kCallable ? "py bridge: callable slot does not contain "
                                                 : "py bridge: Any slot does not contain ";
  text += kPyObjectRefTypeName;
  fail(std::move(text));
}

// Releases the shared lock however the read ends.
class SharedLock {
 public:
  explicit SharedLock(uint64_t* word) noexcept : word_(word) { korva_lock_shared(word_); }
  ~SharedLock() { korva_unlock_shared(word_); }
  // A copy would unlock the same word twice.
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  uint64_t* word_;
};

}  // namespace

KorvaValue make_handle(PyRef object) {
  // `release` empties `object`, so its destructor drops nothing and the count stays unchanged.
  return korva_value_custom_type(object.release(), &kPyObjectRefVTable);
}

PyRef held_object(const KorvaValue& value, SlotRole role) {
  if (value.tag == KORVA_TAG_ANY_HELD) {
    const KorvaBoxed* boxed = korva_value_any_held_boxed(&value);
    if (!holds_py_object(*boxed)) fail_slot(role);
    return PyRef::borrow(PyObjectRef::object_of(*boxed));
  }
  if (value.tag == KORVA_TAG_CUSTOM_TYPE) {
    KorvaCustomTypeBlock* block = korva_value_custom_type_block(&value);
    {
      // The returned reference is taken before this lock's destructor runs; on a mismatch the
      // inner scope unlocks before `fail_slot`.
      SharedLock lock(&block->lock);
      if (holds_py_object(block->boxed)) {
        return PyRef::borrow(PyObjectRef::object_of(block->boxed));
      }
      std::printf("Downcast failed: Expected type '%.*s', but got type '\"%.*s\"'\n",
                  static_cast<int>(kPyObjectRefTypeName.size()), kPyObjectRefTypeName.data(),
                  static_cast<int>(kBoxedSlotTypeName.size()), kBoxedSlotTypeName.data());
      std::fflush(stdout);
    }
    fail_slot(role);
  }
  // Values of any other tag get the same text as a wrong box.
  fail_slot(role);
}

}  // namespace korva::python_bridge
