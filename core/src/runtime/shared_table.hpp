// `SharedTable<T>`: a fixed-size table of `T`, one entry per slot (or per socket, per stream),
// shared by reference counting. The runtime state keeps its per-slot tables and the drop
// counters of the sockets in them; each receiver thread holds its own reference to the drop
// counters. Entries are constructed by value initialisation and never move.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace korva::runtime {

template <class T>
class SharedTable {
 public:
  SharedTable() = default;
  explicit SharedTable(std::size_t n) : data_(new T[n]()), size_(n) {}
  T& operator[](std::size_t i) const noexcept { return data_[static_cast<std::ptrdiff_t>(i)]; }
  std::size_t size() const noexcept { return size_; }
  std::span<T> span() const noexcept { return {data_.get(), size_}; }

 private:
  std::shared_ptr<T[]> data_;
  std::size_t size_ = 0;
};

}  // namespace korva::runtime
