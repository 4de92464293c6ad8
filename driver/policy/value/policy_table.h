// Tables of typed values: columns with a type and a key bit, rows of cells.
#ifndef DRIVER_POLICY_VALUE_POLICY_TABLE_H_
#define DRIVER_POLICY_VALUE_POLICY_TABLE_H_

#include <cstdint>

#include "driver/policy/value/policy_value.h"
#include "driver/policy/value/pool_allocator.h"

namespace policy {

// tableFlags: the number of rows may not change.
inline constexpr uint16_t kTableFixedSize = 0x10;
// The tableFlags bits a table takes over from its definition.
inline constexpr uint16_t kTableDefinitionFlags = 0x1F;

// columnIds: bits 0-11 the column's value type, bit 12 a key column.
inline constexpr uint32_t kColumnTypeMask = 0x0FFF;
inline constexpr uint32_t kColumnKey = 0x1000;

// Operations that allocate return false when memory runs out and leave the table as it was.
// Not thread-safe for changes; const use from several threads is safe.
//
// Every variable carries a table, and nearly all of them are values: a table without columns and
// rows holds no memory beyond its flags and one pointer.
class PolicyTable {
 public:
  PolicyTable() = default;
  ~PolicyTable() {
    if (body_ != nullptr) reset();
  }
  PolicyTable(PolicyTable&& other) noexcept
      : body_(other.body_), tableFlags_(other.tableFlags_) {
    other.body_ = nullptr;
    other.tableFlags_ = 0;
  }
  PolicyTable& operator=(PolicyTable&& other) noexcept;
  PolicyTable(const PolicyTable&) = delete;
  PolicyTable& operator=(const PolicyTable&) = delete;

  // A table of `rows` rows and `columns` columns whose ids are `column_ids` (all 0 when nullptr);
  // every cell made of its column's type. REQUIRES: rows >= 0, columns >= 0.
  bool make(int rows, int columns, const uint32_t* column_ids = nullptr);
  void reset();

  int columnCount() const {
    return body_ == nullptr ? 0 : static_cast<int>(body_->columnIds.size());
  }
  int rowCount() const { return body_ == nullptr ? 0 : static_cast<int>(body_->rows.size()); }
  uint16_t tableFlags() const { return tableFlags_; }
  void setTableFlags(uint16_t flags) { tableFlags_ = flags; }
  bool fixedSize() const { return (tableFlags_ & kTableFixedSize) != 0; }

  // Out of range gives 0 / false.
  uint32_t columnId(int column) const;
  uint16_t columnType(int column) const;
  bool isKeyColumn(int column) const;
  bool hasKeyColumn() const;

  // Inserts a column at `index` (-1 appends); every row gets a new cell of `type`. False also for
  // an index out of range.
  bool insertColumn(uint16_t type, bool key, int index);
  // Inserts a row at `index` (-1 appends), its cells made of the column types.
  bool insertRow(int index);
  // False for an index out of range.
  bool deleteRow(int index);

  // The cell, or nullptr out of range.
  PolicyValue* cell(int row, int column);
  const PolicyValue* cell(int row, int column) const;
  // The row's columnCount() cells, or nullptr out of range.
  const PolicyValue* row(int index) const;

  // Deep copy.
  bool copyFrom(const PolicyTable& other);

 private:
  friend class RecordReader;
  using Row = PoolVector<PolicyValue, kTableTag>;
  struct Body {
    PoolVector<uint32_t, kTableTag> columnIds;
    PoolVector<Row, kTableTag> rows;
  };

  // The body, made when missing; nullptr when memory runs out.
  Body* body();

  Body* body_ = nullptr;
  uint16_t tableFlags_ = 0;
};

// Same column count and the same column types in order (key bits not compared).
bool sameShape(const PolicyTable& a, const PolicyTable& b);

// Compares the key cells of `row` (table.columnCount() values) with those of every row of `table`
// by valuesEqual. The index of the one matching row; -2 when more than one matches; -1 when none
// matches or the table has no key column.
int findRowByKey(const PolicyTable& table, const PolicyValue* row);

}  // namespace policy

#endif  // DRIVER_POLICY_VALUE_POLICY_TABLE_H_
