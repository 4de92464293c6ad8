/*
 * Builds, edits and searches tables whose column ids and rows live in a separate pool block that
 * is allocated on first need. Operations that create a whole table, make() and copyFrom(), fill a
 * local one and move it over *this, while the inserts do their allocating before they change the
 * contents. The accessors treat a missing body as zero columns and zero rows, so their range
 * checks also guard the pointer. Every row must hold exactly one cell per column id, because
 * cell() checks a column against the ids and then indexes the row.
 */
#include "driver/policy/value/policy_table.h"

#include <new>

namespace policy {

namespace {
using platform::kernel::ExAllocatePoolWithTag;
using platform::kernel::ExFreePoolWithTag;
using platform::kernel::PagedPool;
}  // namespace

PolicyTable& PolicyTable::operator=(PolicyTable&& other) noexcept {
  // Without this test a self-move would free the body and leave the table empty.
  if (this != &other) {
    reset();
    body_ = other.body_;
    tableFlags_ = other.tableFlags_;
    other.body_ = nullptr;
    other.tableFlags_ = 0;
  }
  return *this;
}

PolicyTable::Body* PolicyTable::body() {
  if (body_ == nullptr) {
    void* memory = ExAllocatePoolWithTag(PagedPool, sizeof(Body), kTableTag);
    // The body is constructed in raw pool memory, so it cannot be deleted the usual way; reset()
    // runs the destructor and then frees the block.
    if (memory != nullptr) body_ = new (memory) Body();
  }
  return body_;
}

// Replaces the whole table, including its flags, which become 0; set them after this call. Zero
// rows and zero columns allocate nothing.
bool PolicyTable::make(int rows, int columns, const uint32_t* column_ids) {
  if (rows < 0 || columns < 0) return false;
  PolicyTable fresh;
  if (rows != 0 || columns != 0) {
    Body* body = fresh.body();
    if (body == nullptr) return false;
    try {
      body->columnIds.resize(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        // The ids must be in place before the rows are built, since columnType() reads them to
        // make each cell.
        body->columnIds[static_cast<size_t>(c)] = column_ids != nullptr ? column_ids[c] : 0;
      }
      body->rows.reserve(static_cast<size_t>(rows));
      for (int r = 0; r < rows; ++r) {
        Row cells(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) cells[static_cast<size_t>(c)].make(fresh.columnType(c));
        body->rows.push_back(std::move(cells));
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  *this = std::move(fresh);
  return true;
}

void PolicyTable::reset() {
  if (body_ != nullptr) {
    // Destroys the vectors first, as they own pool memory of their own that freeing the body alone
    // would lose.
    body_->~Body();
    ExFreePoolWithTag(body_, kTableTag);
    body_ = nullptr;
  }
  tableFlags_ = 0;
}

uint32_t PolicyTable::columnId(int column) const {
  if (column < 0 || column >= columnCount()) return 0;
  return body_->columnIds[static_cast<size_t>(column)];
}

uint16_t PolicyTable::columnType(int column) const {
  // Out of range gives 0, which is also a valid type, so the result cannot tell the two apart.
  return static_cast<uint16_t>(columnId(column) & kColumnTypeMask);
}

bool PolicyTable::isKeyColumn(int column) const { return (columnId(column) & kColumnKey) != 0; }

bool PolicyTable::hasKeyColumn() const {
  if (body_ == nullptr) return false;
  for (uint32_t id : body_->columnIds) {
    if ((id & kColumnKey) != 0) return true;
  }
  return false;
}

bool PolicyTable::insertColumn(uint16_t type, bool key, int index) {
  if (index == -1) index = columnCount();
  if (index < 0 || index > columnCount()) return false;
  // Type 4 as a key column gives 0x1004.
  const uint32_t id = (static_cast<uint32_t>(type) & kColumnTypeMask) | (key ? kColumnKey : 0);
  Body* b = body();
  if (b == nullptr) return false;
  // Make room everywhere first; the inserts below then cannot fail.
  try {
    // A failure halfway through the inserts would leave rows of different lengths. Failing here
    // changes capacities only, not contents. Cells may move, so pointers from cell() or row() go
    // stale.
    b->columnIds.reserve(b->columnIds.size() + 1);
    for (Row& r : b->rows) r.reserve(r.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  b->columnIds.insert(b->columnIds.begin() + index, id);
  for (Row& r : b->rows) {
    PolicyValue cell;
    cell.make(type);
    r.insert(r.begin() + index, std::move(cell));
  }
  return true;
}

bool PolicyTable::insertRow(int index) {
  if (index == -1) index = rowCount();
  if (index < 0 || index > rowCount()) return false;
  Body* b = body();
  if (b == nullptr) return false;
  try {
    // The new row is complete before it enters the table. With no columns it is simply an empty
    // row.
    Row cells(b->columnIds.size());
    for (int c = 0; c < columnCount(); ++c) cells[static_cast<size_t>(c)].make(columnType(c));
    b->rows.insert(b->rows.begin() + index, std::move(cells));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool PolicyTable::deleteRow(int index) {
  if (index < 0 || index >= rowCount()) return false;
  // Later rows move down by one, so row indexes found earlier have to be looked up again.
  body_->rows.erase(body_->rows.begin() + index);
  return true;
}

PolicyValue* PolicyTable::cell(int row, int column) {
  if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return nullptr;
  return &body_->rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

const PolicyValue* PolicyTable::cell(int row, int column) const {
  return const_cast<PolicyTable*>(this)->cell(row, column);
}

const PolicyValue* PolicyTable::row(int index) const {
  if (index < 0 || index >= rowCount()) return nullptr;
  return body_->rows[static_cast<size_t>(index)].data();
}

bool PolicyTable::copyFrom(const PolicyTable& other) {
  if (this == &other) return true;
  PolicyTable fresh;
  if (other.body_ != nullptr) {
    Body* body = fresh.body();
    if (body == nullptr) return false;
    try {
      body->columnIds.assign(other.body_->columnIds.begin(), other.body_->columnIds.end());
      body->rows.reserve(other.body_->rows.size());
      for (const Row& source : other.body_->rows) {
        Row cells(source.size());
        for (size_t c = 0; c < source.size(); ++c) {
          // A failed cell copy abandons `fresh`, whose destructor releases what was copied so far.
          if (!cells[c].copyFrom(source[c])) return false;
        }
        body->rows.push_back(std::move(cells));
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  fresh.tableFlags_ = other.tableFlags_;
  *this = std::move(fresh);
  return true;
}

bool sameShape(const PolicyTable& a, const PolicyTable& b) {
  if (a.columnCount() != b.columnCount()) return false;
  for (int c = 0; c < a.columnCount(); ++c) {
    // Ids 0x1004 and 0x0004 count as equal here, and the row counts are not compared.
    if (a.columnType(c) != b.columnType(c)) return false;
  }
  return true;
}

int findRowByKey(const PolicyTable& table, const PolicyValue* row) {
  // Without a key column nothing would be compared below and every row would match.
  if (!table.hasKeyColumn() || row == nullptr) return -1;
  int found = -1;
  for (int r = 0; r < table.rowCount(); ++r) {
    const PolicyValue* candidate = table.row(r);
    bool match = true;
    for (int c = 0; c < table.columnCount() && match; ++c) {
      if (table.isKeyColumn(c)) match = valuesEqual(candidate[c], row[c]);
    }
    if (match) {
      // The scan goes on after the first hit to detect duplicates. With keys 7, 9, 7, looking for
      // 9 gives 1, for 7 gives -2 and for 8 gives -1.
      if (found != -1) return -2;
      found = r;
    }
  }
  return found;
}

}  // namespace policy
