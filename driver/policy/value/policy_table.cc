#include "driver/policy/value/policy_table.h"

#include <new>

namespace policy {

bool PolicyTable::make(int rows, int columns, const uint32_t* column_ids) {
  if (rows < 0 || columns < 0) return false;
  PolicyTable fresh;
  try {
    fresh.columnIds_.resize(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      fresh.columnIds_[static_cast<size_t>(c)] = column_ids != nullptr ? column_ids[c] : 0;
    }
    fresh.rows_.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      Row cells(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) cells[static_cast<size_t>(c)].make(fresh.columnType(c));
      fresh.rows_.push_back(std::move(cells));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  *this = std::move(fresh);
  return true;
}

void PolicyTable::reset() { *this = PolicyTable(); }

uint32_t PolicyTable::columnId(int column) const {
  if (column < 0 || column >= columnCount()) return 0;
  return columnIds_[static_cast<size_t>(column)];
}

uint16_t PolicyTable::columnType(int column) const {
  return static_cast<uint16_t>(columnId(column) & kColumnTypeMask);
}

bool PolicyTable::isKeyColumn(int column) const { return (columnId(column) & kColumnKey) != 0; }

bool PolicyTable::hasKeyColumn() const {
  for (uint32_t id : columnIds_) {
    if ((id & kColumnKey) != 0) return true;
  }
  return false;
}

bool PolicyTable::insertColumn(uint16_t type, bool key, int index) {
  if (index == -1) index = columnCount();
  if (index < 0 || index > columnCount()) return false;
  const uint32_t id = (static_cast<uint32_t>(type) & kColumnTypeMask) | (key ? kColumnKey : 0);
  // Make room everywhere first; the inserts below then cannot fail.
  try {
    columnIds_.reserve(columnIds_.size() + 1);
    for (Row& r : rows_) r.reserve(r.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  columnIds_.insert(columnIds_.begin() + index, id);
  for (Row& r : rows_) {
    PolicyValue cell;
    cell.make(type);
    r.insert(r.begin() + index, std::move(cell));
  }
  return true;
}

bool PolicyTable::insertRow(int index) {
  if (index == -1) index = rowCount();
  if (index < 0 || index > rowCount()) return false;
  try {
    Row cells(columnIds_.size());
    for (int c = 0; c < columnCount(); ++c) cells[static_cast<size_t>(c)].make(columnType(c));
    rows_.insert(rows_.begin() + index, std::move(cells));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool PolicyTable::deleteRow(int index) {
  if (index < 0 || index >= rowCount()) return false;
  rows_.erase(rows_.begin() + index);
  return true;
}

PolicyValue* PolicyTable::cell(int row, int column) {
  if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return nullptr;
  return &rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

const PolicyValue* PolicyTable::cell(int row, int column) const {
  return const_cast<PolicyTable*>(this)->cell(row, column);
}

const PolicyValue* PolicyTable::row(int index) const {
  if (index < 0 || index >= rowCount()) return nullptr;
  return rows_[static_cast<size_t>(index)].data();
}

bool PolicyTable::copyFrom(const PolicyTable& other) {
  if (this == &other) return true;
  PolicyTable fresh;
  try {
    fresh.columnIds_.assign(other.columnIds_.begin(), other.columnIds_.end());
    fresh.rows_.reserve(other.rows_.size());
    for (const Row& source : other.rows_) {
      Row cells(source.size());
      for (size_t c = 0; c < source.size(); ++c) {
        if (!cells[c].copyFrom(source[c])) return false;
      }
      fresh.rows_.push_back(std::move(cells));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  fresh.tableFlags_ = other.tableFlags_;
  *this = std::move(fresh);
  return true;
}

bool sameShape(const PolicyTable& a, const PolicyTable& b) {
  if (a.columnCount() != b.columnCount()) return false;
  for (int c = 0; c < a.columnCount(); ++c) {
    if (a.columnType(c) != b.columnType(c)) return false;
  }
  return true;
}

int findRowByKey(const PolicyTable& table, const PolicyValue* row) {
  if (!table.hasKeyColumn() || row == nullptr) return -1;
  int found = -1;
  for (int r = 0; r < table.rowCount(); ++r) {
    const PolicyValue* candidate = table.row(r);
    bool match = true;
    for (int c = 0; c < table.columnCount() && match; ++c) {
      if (table.isKeyColumn(c)) match = valuesEqual(candidate[c], row[c]);
    }
    if (match) {
      if (found != -1) return -2;
      found = r;
    }
  }
  return found;
}

}  // namespace policy
