#pragma once
// Storage of a run of values that is either a vector of its own or a slice of a block shared
// with siblings: what Series and Frame columns hold.
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace velora::column_storage {

// The values of one Series or number column (or the codes of a coded text column): a vector of
// its own, or a slice of a block shared with sibling outputs (one indicator call's Series, one
// table's columns). A block is freed as one, so glibc keeps it for the next call instead of
// handing many column-sized pieces back to the system to fault them in again. Either way the
// values are their holder's own: slices never overlap, a copy copies the values into a vector
// of its own, a move moves the vector or the slice; the block goes with its last slice.
template <class T>
class ColumnValues {
 public:
  ColumnValues() = default;
  ColumnValues(std::vector<T> own) : own_(std::move(own)), data_(own_.data()), size_(own_.size()) {}
  ColumnValues(std::shared_ptr<double[]> block, T* data, std::size_t size)
      : block_(std::move(block)), data_(data), size_(size) {}
  ColumnValues(const ColumnValues& o) : own_(o.data_, o.data_ + o.size_), data_(own_.data()), size_(own_.size()) {}
  // A moved vector keeps its buffer, so data_ stays valid in its new owner.
  ColumnValues(ColumnValues&& o) noexcept
      : own_(std::move(o.own_)), block_(std::move(o.block_)), data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  ColumnValues& operator=(ColumnValues o) noexcept {
    own_.swap(o.own_);
    block_.swap(o.block_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~ColumnValues() = default;

  std::span<const T> span() const noexcept { return {data_, size_}; }
  std::span<T> span() noexcept { return {data_, size_}; }
  const T* data() const noexcept { return data_; }
  T* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool in_block() const noexcept { return block_ != nullptr; }
  // The values as a vector, moved out when they are a vector of their own; left empty.
  std::vector<T> release() && {
    std::vector<T> out = block_ ? std::vector<T>(data_, data_ + size_) : std::move(own_);
    *this = ColumnValues();
    return out;
  }

 private:
  std::vector<T> own_;               // the values, unless they are a slice of block_
  std::shared_ptr<double[]> block_;  // set for a slice
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velora::column_storage
