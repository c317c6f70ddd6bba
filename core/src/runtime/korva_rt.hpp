// `KorvaRt`: the runtime handle, one shared reference to the run's `SharedData`. The builder
// makes the first one; resolution threads, boxed node tasks and the state-dump thread each
// hold a clone, and the custom scheduler's node executor holds a weak reference that it
// upgrades per task, so the state goes with the last strong holder. Cloning shares the state.
#pragma once

#include <memory>
#include <utility>

#include "runtime/shared_data.hpp"

namespace korva::runtime {

class KorvaRt {
 public:
  explicit KorvaRt(std::shared_ptr<SharedData> data) noexcept : data_(std::move(data)) {}

  // Builds the state from its parts, allocated once.
  static KorvaRt create(StateParts parts) {
    return KorvaRt(std::make_shared<SharedData>(std::move(parts)));
  }

  SharedData& operator*() const noexcept { return *data_; }
  SharedData* operator->() const noexcept { return data_.get(); }
  const std::shared_ptr<SharedData>& shared() const noexcept { return data_; }
  // The reference the node executor keeps: it does not hold the state alive.
  std::weak_ptr<SharedData> weak() const noexcept { return data_; }
  TaskCtx ctx() const noexcept { return TaskCtx(*data_); }

 private:
  std::shared_ptr<SharedData> data_;
};

}  // namespace korva::runtime
