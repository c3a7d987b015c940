// Orders of files on the device, worked out before anything is changed: the swaps that give a
// new order in one commit, and what a sync must remove, add and reorder.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zoltpic {

// `order[i]` is the number of the file that is to be at position i (a permutation of 0..n-1).
// The swaps, applied in turn, that make it so: at most n - 1 of them.
std::vector<std::pair<unsigned, unsigned>> SwapsFor(const std::vector<unsigned> &order);

// Empty when `order` is a permutation of 0..count-1, else what is wrong with it.
std::string CheckPermutation(const std::vector<unsigned> &order, unsigned count);

struct SyncPlan {
  std::vector<unsigned> remove;  // files on the device that go, in increasing order
  std::vector<std::size_t> add;  // wanted files not on the device, by their index in `wanted`
  // Once the removed files are gone (the rest moving up) and the added ones appended in turn:
  // order[i] is the number of the file that is to be at position i.
  std::vector<unsigned> order;
  std::vector<std::size_t> kept_from;  // for each wanted file: the device number it was, or npos
  bool Changes() const;
};

// `on_device` and `wanted` are content digests. A file on the device whose digest is wanted
// stays (one device file for each time the digest is wanted); the rest go.
SyncPlan PlanSync(const std::vector<std::string> &on_device, const std::vector<std::string> &wanted);

}  // namespace zoltpic
