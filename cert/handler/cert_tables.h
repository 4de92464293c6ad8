// certkeeper's certificate tables: the table list of the settings (four certificate tables with a
// revocation column, two without, and the request table whose subject names are watched), and the
// certificate row that turns one policy cell into a store entry and, for CAs, a CA name.
//
// Column 4 (revocation checking): a readable number 0 turns checking off; a cell that is present
// but unreadable or not a number keeps it on, so a damaged policy never weakens the checks. The
// tables without column 4 leave checking off.
//
// Main thread only.
#ifndef CERT_HANDLER_CERT_TABLES_H_
#define CERT_HANDLER_CERT_TABLES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/handler/cert_manager.h"
#include "cert/handler/settings.h"

namespace certkeeper {

struct CrhTableRow {
  const char* oid;
  int kind;          // 0 to 3: certificate table kinds; -1: the request table
  bool report;       // event 23 when it cannot be read
  bool column4;      // the row handler reads column 4
};
inline constexpr int kTableRowCount = 7;
extern const CrhTableRow kCrhTableRows[kTableRowCount];

// What a column-4 cell held.
struct CrhColumn4 {
  bool present = false;   // the table has the column and the row a cell in it
  bool readable = false;  // it was read as Integer, Counter or Timeticks
  uint32_t value = 0;
};

// One certificate row: `cell` is column 2's octets (empty when unreadable or of another type).
// Adds the certificate to `manager` (locked for ever) and, for a CA, its subject to the CA names;
// event 20 with the table's identifier (at most 44 characters) and the row counted from 1 when
// the cell is empty or does not decode.
void CrhCertificateRow(CrhConfig* config, CrhCertManager* manager, const CrhTableRow& table,
                       int row, const std::string& cell, const CrhColumn4& column4);

// Decodes a table cell: PEM when it is all white space and '+' to 'z', else DER, else PEM.
bool CrhDecodeCertificateCell(const std::string& cell, std::string* der);

// Walks the table list through `read`; the subjects of the request table go to *watched_dns.
void CrhReadTableSettings(CrhConfig* config, CrhCertManager* manager,
                          std::vector<std::string>* watched_dns, const CrhVariableReader& read);

}  // namespace certkeeper

#endif  // CERT_HANDLER_CERT_TABLES_H_
