/*
 * Checks that ExpiryHeap stays ordered and keeps every heap_index right when records are removed
 * from arbitrary positions. It pushes 500 items, removes 200 of them in shuffled order (each one
 * twice), then drains the rest from the front.
 */
#include "server/internal/control/expiry_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace corvanlink::control {
namespace {

struct Item {
  Time expires;
  int heap_index = -1;
  Time Expiry() const { return expires; }
};

// Removing records from anywhere keeps the heap ordered and every index accurate.
TEST(ExpiryHeapTest, RemoveAnywhereKeepsOrder) {
  // A fixed seed gives the same expiries and removal order on every run.
  std::mt19937 rng(7);
  Time base = Time::Date(2026, 1, 1, 0, 0, 0, 0);
  std::vector<Item> items(500);
  ExpiryHeap<Item> heap;
  for (auto& it : items) {
    // rng() % 100 yields 0 to 99 seconds, so 500 items share at most 100 distinct expiries.
    it.expires = base.Add(Duration::Seconds(rng() % 100));  // many ties
    heap.Push(&it);
  }
  std::vector<Item*> order;
  for (auto& it : items) {
    order.push_back(&it);
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < 200; ++i) {
    heap.Remove(order[i]);
    EXPECT_EQ(order[i]->heap_index, -1);
    heap.Remove(order[i]);  // a second removal is a no-op
  }
  EXPECT_EQ(heap.size(), 300u);
  Time last;
  while (!heap.empty()) {
    Item* front = heap.Front();
    EXPECT_EQ(front->heap_index, 0);
    EXPECT_FALSE(front->expires.Before(last));
    last = front->expires;
    heap.Remove(front);
  }
  for (size_t i = 200; i < order.size(); ++i) {
    EXPECT_EQ(order[i]->heap_index, -1);
  }
}

}  // namespace
}  // namespace corvanlink::control
