#pragma once
// A set of disjoint half-open byte ranges [start, end), kept sorted. Used for
// received stream data, acknowledged and lost send ranges. The vector keeps its
// capacity, so steady-state use does not allocate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lk::quic {

class IntervalSet {
 public:
  struct Range {
    std::uint64_t start, end;
  };
  bool Empty() const { return r_.empty(); }
  std::size_t Count() const { return r_.size(); }
  const Range& Front() const { return r_.front(); }
  const Range& Back() const { return r_.back(); }
  const std::vector<Range>& Ranges() const { return r_; }
  void Clear() { r_.clear(); }

  void Add(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    // Fast path: appending at or after the last range.
    if (r_.empty() || start > r_.back().end) {
      r_.push_back({start, end});
      return;
    }
    if (start >= r_.back().start) {
      r_.back().end = std::max(r_.back().end, end);
      return;
    }
    auto it = std::lower_bound(r_.begin(), r_.end(), start, [](const Range& a, std::uint64_t v) { return a.end < v; });
    auto last = it;
    std::uint64_t s = start, e = end;
    while (last != r_.end() && last->start <= end) {
      s = std::min(s, last->start);
      e = std::max(e, last->end);
      ++last;
    }
    if (it == last) {
      r_.insert(it, {s, e});
    } else {
      *it = {s, e};
      r_.erase(it + 1, last);
    }
  }

  // Removes everything below v.
  void RemoveBelow(std::uint64_t v) {
    std::size_t i = 0;
    while (i < r_.size() && r_[i].end <= v) i++;
    if (i) r_.erase(r_.begin(), r_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!r_.empty() && r_[0].start < v) r_[0].start = v;
  }

  void Remove(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    for (std::size_t i = 0; i < r_.size();) {
      Range& x = r_[i];
      if (x.end <= start) {
        i++;
        continue;
      }
      if (x.start >= end) break;
      if (x.start < start && x.end > end) {
        Range tail{end, x.end};
        x.end = start;
        r_.insert(r_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
        return;
      }
      if (x.start < start) {
        x.end = start;
        i++;
      } else if (x.end > end) {
        x.start = end;
        return;
      } else {
        r_.erase(r_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  bool Contains(std::uint64_t start, std::uint64_t end) const {
    auto it = std::upper_bound(r_.begin(), r_.end(), start, [](std::uint64_t v, const Range& a) { return v < a.start; });
    if (it == r_.begin()) return false;
    --it;
    return it->start <= start && it->end >= end;
  }

  // Whether any byte of [start, end) is in the set.
  bool Overlaps(std::uint64_t start, std::uint64_t end) const {
    if (start >= end || r_.empty() || start >= r_.back().end) return false;
    auto it = std::lower_bound(r_.begin(), r_.end(), start, [](const Range& a, std::uint64_t v) { return a.end <= v; });
    return it != r_.end() && it->start < end;
  }

  // End of the contiguous range that starts at or before `from` and covers it, else from.
  std::uint64_t ContiguousEnd(std::uint64_t from) const {
    for (const auto& x : r_) {
      if (x.start <= from && x.end > from) return x.end;
      if (x.start > from) break;
    }
    return from;
  }

 private:
  std::vector<Range> r_;
};

}  // namespace lk::quic
