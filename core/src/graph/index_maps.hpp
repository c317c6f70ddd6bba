// `IndexMaps`: the index facts through which a consumer node c reads a predecessor p, by
// (c, p): the block of offsets it reads (`range`), the `group_by` of its reference
// (`group_by`, also the stride of the pair for argument resolution) and the single offset
// through which it reads a predecessor of its own factor (`offset`). Graph compilation
// builds them once and copies them into the successor arena; the runtime reads them
// through the compiled graph.
//
// Stored sparse, as one sorted run of predecessors per consumer (CSR): a consumer names a
// handful of predecessors, while a dense n x n table would need 100 GB for 65,536 nodes.
// A lookup is a binary search in the consumer's run, O(log k) for k named predecessors.
// Immutable once built; any number of threads read it at once without locks or atomics.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korva::index_maps {

// A block of offsets reduced modulo the predecessor's factor P: the consumer reads the
// instances start, start + 1, ... start + span - 1, each taken modulo P. `span` is at most P.
struct IndexRange {
  std::uint64_t start = 0;
  std::uint64_t span = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// What one (consumer, predecessor) pair has set; the builder's input and the stored cell.
struct PairFacts {
  std::uint16_t pred = 0;
  std::optional<IndexRange> range;
  std::optional<std::uint64_t> group_by;
  // Reduced modulo the consumer's factor, so in [0, factor).
  std::optional<std::int64_t> offset;
};

class IndexMaps {
 public:
  IndexMaps() = default;

  // Consumers 0 .. rows.size() - 1; each row lists its pairs with distinct predecessors in
  // any order. Pairs with nothing set are dropped.
  static IndexMaps from_rows(std::vector<std::vector<PairFacts>> rows);

  std::optional<IndexRange> range(std::uint16_t consumer, std::uint16_t pred) const noexcept {
    const PairFacts* f = find(consumer, pred);
    return f ? f->range : std::nullopt;
  }
  std::optional<std::uint64_t> group_by(std::uint16_t consumer, std::uint16_t pred) const noexcept {
    const PairFacts* f = find(consumer, pred);
    return f ? f->group_by : std::nullopt;
  }
  std::optional<std::int64_t> offset(std::uint16_t consumer, std::uint16_t pred) const noexcept {
    const PairFacts* f = find(consumer, pred);
    return f ? f->offset : std::nullopt;
  }

  // Every fact of the pair, or nullptr when the pair has none.
  const PairFacts* find(std::uint16_t consumer, std::uint16_t pred) const noexcept;

  // The pairs of `consumer` that set something, ascending by predecessor.
  std::span<const PairFacts> row(std::uint16_t consumer) const noexcept;

  // Number of consumer rows (the node count).
  std::size_t rows() const noexcept { return row_start_.empty() ? 0 : row_start_.size() - 1; }
  // Number of pairs that set something.
  std::size_t pairs() const noexcept { return cells_.size(); }

 private:
  std::vector<std::uint32_t> row_start_;  // rows() + 1 positions into cells_
  std::vector<PairFacts> cells_;          // per row, ascending by pred
};

}  // namespace korva::index_maps
