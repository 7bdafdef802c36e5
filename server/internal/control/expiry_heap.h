#pragma once

// ExpiryHeap: a binary min-heap of records ordered by expiry, earliest first. Every record knows
// its own position, so any record can be removed in logarithmic time.

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/time.h"

namespace corvanlink::control {

// Record must provide `Time Expiry() const` and a field `int heap_index` (-1 when not in a heap).
// The heap does not own its records.
template <typename Record>
class ExpiryHeap {
 public:
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

  // REQUIRES: !empty().
  Record* Front() const { return items_.front(); }

  void Push(Record* r) {
    r->heap_index = static_cast<int>(items_.size());
    items_.push_back(r);
    up(items_.size() - 1);
  }

  // Removes r when it is in the heap; sets its index to -1.
  void Remove(Record* r) {
    if (r->heap_index < 0) {
      return;
    }
    size_t i = static_cast<size_t>(r->heap_index);
    assert(i < items_.size() && items_[i] == r);
    size_t last = items_.size() - 1;
    if (i != last) {
      swap(i, last);
    }
    items_.pop_back();
    r->heap_index = -1;
    if (i < items_.size()) {
      if (!down(i)) {
        up(i);
      }
    }
  }

 private:
  bool less(size_t a, size_t b) const { return items_[a]->Expiry().Before(items_[b]->Expiry()); }

  void swap(size_t a, size_t b) {
    std::swap(items_[a], items_[b]);
    items_[a]->heap_index = static_cast<int>(a);
    items_[b]->heap_index = static_cast<int>(b);
  }

  void up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!less(i, parent)) {
        break;
      }
      swap(i, parent);
      i = parent;
    }
  }

  // Returns whether the item moved.
  bool down(size_t i) {
    size_t start = i;
    size_t n = items_.size();
    for (;;) {
      size_t left = 2 * i + 1;
      if (left >= n) {
        break;
      }
      size_t child = left;
      if (left + 1 < n && less(left + 1, left)) {
        child = left + 1;
      }
      if (!less(child, i)) {
        break;
      }
      swap(i, child);
      i = child;
    }
    return i != start;
  }

  std::vector<Record*> items_;
};

}  // namespace corvanlink::control
