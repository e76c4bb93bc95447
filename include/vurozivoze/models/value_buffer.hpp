#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>

namespace vz {

// Growable contiguous storage of doubles, the backing of a dataset's matrix.
//
// It grows geometrically through realloc rather than allocate-copy-free: for
// large blocks the C library moves the existing pages (mremap) instead of
// copying them into freshly faulted memory, so appending a row costs close to
// writing it even when the matrix is hundreds of megabytes. Doubles are
// trivially copyable, which is what makes realloc valid here.
class ValueBuffer {
 public:
  ValueBuffer() noexcept = default;
  explicit ValueBuffer(std::span<const double> values) { append(values.data(), values.size()); }
  ValueBuffer(const ValueBuffer& other) { append(other.data_, other.size_); }
  ValueBuffer(ValueBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ValueBuffer& operator=(ValueBuffer other) noexcept {
    swap(other);
    return *this;
  }
  ~ValueBuffer() { std::free(data_); }

  void swap(ValueBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  double* data() noexcept { return data_; }
  const double* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  double operator[](std::size_t i) const noexcept { return data_[i]; }

  // Makes room for `n` values in all without further allocation.
  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // Appends `n` copies of `value`; returns the first of them. Amortised O(n).
  double* append(std::size_t n, double value) {
    double* first = extend(n);
    std::fill_n(first, n, value);
    return first;
  }
  // Appends `n` values left unset, for a caller that fills them at once (a
  // reader copying a matrix in); returns the first of them.
  double* append_unset(std::size_t n) { return extend(n); }
  // Appends a copy of `n` values.
  void append(const double* values, std::size_t n) {
    if (n == 0) return;
    std::memcpy(extend(n), values, n * sizeof(double));
  }

 private:
  double* extend(std::size_t n) {
    if (n > capacity_ - size_) reallocate(std::max(size_ + n, capacity_ * 2));
    double* first = data_ + size_;
    size_ += n;
    return first;
  }
  void reallocate(std::size_t capacity) {
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
    void* grown = std::realloc(data_, capacity * sizeof(double));
    if (grown == nullptr) throw std::bad_alloc();  // the old block is still ours, unchanged
    data_ = static_cast<double*>(grown);
    capacity_ = capacity;
  }

  double* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vz
