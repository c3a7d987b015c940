/*
 * Turns a wanted arrangement of files into index work alone, touching no device. PlanSync matches
 * digests to get removals, additions and a final order; SwapsFor breaks such an order into
 * pairwise swaps. SwapsFor and PlanSync's order both count positions from 0, and CheckPermutation
 * tests what SwapsFor takes for granted.
 */
#include "order.h"

#include <map>

namespace zoltpic {

// Each entry indexes `where` unchecked, so `order` must already be a permutation. Order {2, 0, 1}
// gives swaps (0, 2), then (1, 2).
std::vector<std::pair<unsigned, unsigned>> SwapsFor(const std::vector<unsigned> &order) {
  const std::size_t n = order.size();
  std::vector<unsigned> at(n), where(n);  // at[p]: the file now at p; where[f]: where file f now is
  for (unsigned i = 0; i < n; ++i) at[i] = where[i] = i;
  std::vector<std::pair<unsigned, unsigned>> swaps;
  for (unsigned i = 0; i < n; ++i) {
    if (at[i] == order[i]) continue;
    // Positions below i are settled, so j is always above i and no later swap disturbs them.
    const unsigned j = where[order[i]];
    swaps.emplace_back(i, j);
    std::swap(at[i], at[j]);
    where[at[i]] = i;
    where[at[j]] = j;
  }
  return swaps;
}

std::string CheckPermutation(const std::vector<unsigned> &order, unsigned count) {
  if (order.size() != count)
    return "the new order names " + std::to_string(order.size()) + " files; the device has " + std::to_string(count);
  std::vector<bool> seen(count, false);
  for (unsigned n : order) {
    if (n >= count)
      return "there is no file " + std::to_string(n) + " (the files are 0 to " + std::to_string(count - 1) + ")";
    if (seen[n]) return "file " + std::to_string(n) + " is named twice";
    seen[n] = true;
  }
  return {};
}

bool SyncPlan::Changes() const {
  if (!remove.empty() || !add.empty()) return true;
  for (unsigned i = 0; i < order.size(); ++i)
    if (order[i] != i) return true;
  return false;
}

// Device {A, B, C} with wanted {C, D, A} removes 1, adds index 1 and orders {1, 2, 0}.
SyncPlan PlanSync(const std::vector<std::string> &on_device, const std::vector<std::string> &wanted) {
  SyncPlan plan;
  std::map<std::string, std::vector<unsigned>> by_digest;  // device numbers, lowest first
  for (unsigned n = 0; n < on_device.size(); ++n) by_digest[on_device[n]].push_back(n);
  std::vector<std::size_t> claimed(wanted.size(), std::string::npos);
  std::vector<bool> stays(on_device.size(), false);
  std::map<std::string, std::size_t> used;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto found = by_digest.find(wanted[i]);
    // Counts the copies of this digest already claimed, so a repeat takes the next device file or
    // becomes an addition.
    std::size_t &next = used[wanted[i]];
    if (found != by_digest.end() && next < found->second.size()) {
      claimed[i] = found->second[next++];
      stays[claimed[i]] = true;
    } else {
      plan.add.push_back(i);
    }
  }
  // Numbers once the removed files are gone.
  std::vector<unsigned> renumbered(on_device.size(), 0);
  unsigned left = 0;
  for (unsigned n = 0; n < on_device.size(); ++n) {
    if (stays[n])
      renumbered[n] = left++;
    else
      plan.remove.push_back(n);
  }
  unsigned appended = left;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    plan.order.push_back(claimed[i] != std::string::npos ? renumbered[claimed[i]] : appended++);
  plan.kept_from = std::move(claimed);
  return plan;
}

}  // namespace zoltpic
