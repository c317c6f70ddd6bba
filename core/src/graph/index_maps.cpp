/*
 * Builds the sparse table in one pass and answers lookups from it. from_rows sorts each row, drops
 * empty pairs and records where each row ends; row cuts a consumer's run out of the cells, and
 * find searches that run.
 */
#include "graph/index_maps.hpp"

#include <algorithm>

#include "support/fatal.hpp"

namespace korva::index_maps {

IndexMaps IndexMaps::from_rows(std::vector<std::vector<PairFacts>> rows) {
  IndexMaps maps;
  std::size_t total = 0;
  for (const auto& row : rows) total += row.size();
  // One row per node and distinct predecessors per row: at most 65,536^2 pairs, which the
  // 32-bit row positions cannot all address; a graph that big never gets this far.
  if (total > UINT32_MAX) fatal("index maps: {} pairs exceed 32-bit positions", total);
  maps.row_start_.reserve(rows.size() + 1);
  maps.cells_.reserve(total);
  maps.row_start_.push_back(0);
  for (auto& row : rows) {
    std::sort(row.begin(), row.end(),
              [](const PairFacts& a, const PairFacts& b) { return a.pred < b.pred; });
    for (PairFacts& f : row) {
      if (f.range || f.group_by || f.offset) maps.cells_.push_back(std::move(f));
    }
    // Written for empty rows too, so rows that keep 3, 0 and 1 pairs give {0, 3, 3, 4}.
    maps.row_start_.push_back(static_cast<std::uint32_t>(maps.cells_.size()));
  }
  return maps;
}

std::span<const PairFacts> IndexMaps::row(std::uint16_t consumer) const noexcept {
  // Also covers a default-constructed object, whose row_start_ is empty.
  if (consumer >= rows()) return {};
  const std::uint32_t begin = row_start_[consumer];
  const std::uint32_t end = row_start_[consumer + 1];
  return std::span<const PairFacts>(cells_).subspan(begin, end - begin);
}

const PairFacts* IndexMaps::find(std::uint16_t consumer, std::uint16_t pred) const noexcept {
  const std::span<const PairFacts> r = row(consumer);
  // Relies on the sort in from_rows. The returned pointer refers into cells_ and lives no longer
  // than it.
  const auto it = std::lower_bound(r.begin(), r.end(), pred,
                                   [](const PairFacts& f, std::uint16_t p) { return f.pred < p; });
  if (it == r.end() || it->pred != pred) return nullptr;
  return &*it;
}

}  // namespace korva::index_maps
