/*
 * Bounds the handshakes under way, in total and per address, by evicting earlier ones to make room
 * instead of turning the newcomer away. Entries stay in order of arrival, so the first match for
 * an address is its oldest. `admit` records an entry and returns a ticket whose deleter calls
 * `release`; one mutex guards the entries.
 */
#include "tarvel_node/transport/network/pending_handshakes.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tarvel_node {

std::shared_ptr<PendingHandshakes> PendingHandshakes::create(Limits limits) {
  return std::shared_ptr<PendingHandshakes>(new PendingHandshakes(limits));
}

std::size_t PendingHandshakes::oldest_of(const std::string& ip) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].ip == ip) return i;
  }
  return entries_.size();
}

PendingHandshakes::Ticket PendingHandshakes::admit(const std::string& ip, std::function<void()> evict,
                                                    std::size_t& evicted) {
  std::vector<std::function<void()>> to_evict;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto count = [&](const std::string& address) {
      return static_cast<std::size_t>(
          std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ip == address; }));
    };
    const auto take = [&](std::size_t index) {
      to_evict.push_back(std::move(entries_[index].evict));
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    };
    while (!entries_.empty() && count(ip) >= std::max<std::size_t>(limits_.per_address, 1)) take(oldest_of(ip));
    // A limit of 0 counts as 1, so the newcomer always gets in. With a total of 3 and entries from
    // A, B, B, a newcomer from C evicts the first B, as B holds two and A one.
    while (!entries_.empty() && entries_.size() >= std::max<std::size_t>(limits_.total, 1)) {
      std::map<std::string, std::size_t> per_ip;
      for (const auto& entry : entries_) ++per_ip[entry.ip];
      // The address holding the most; of equals, the one whose handshake is
      // oldest.
      const std::string* busiest = nullptr;
      std::size_t most = 0;
      for (const auto& entry : entries_) {
        if (per_ip[entry.ip] > most) {
          most = per_ip[entry.ip];
          busiest = &entry.ip;
        }
      }
      take(oldest_of(*busiest));
    }
    id = next_id_++;
    entries_.push_back(Entry{id, ip, std::move(evict)});
  }
  // The actions run after the mutex is released: one that drops its own ticket enters `release`,
  // which locks the same mutex.
  evicted += to_evict.size();
  for (auto& action : to_evict) {
    if (action) action();
  }
  // Held weakly, so that an outstanding ticket does not keep this object alive.
  std::weak_ptr<PendingHandshakes> owner = weak_from_this();
  return Ticket(nullptr, [owner, id](void*) {
    if (auto self = owner.lock()) self->release(id);
  });
}

void PendingHandshakes::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  // An evicted entry is gone before its ticket ends, so a missing id is normal.
  if (it != entries_.end()) entries_.erase(it);
}

std::size_t PendingHandshakes::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t PendingHandshakes::size(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ip == ip; }));
}

}  // namespace tarvel_node
