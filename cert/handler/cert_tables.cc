#include "cert/handler/cert_tables.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "cert/common/crh_pem.h"
#include "cert/handler/events.h"

namespace certkeeper {

const CrhTableRow kCrhTableRows[kTableRowCount] = {
    {"1.3.6.1.4.1.7392.11.1.16.40.10", 0, true, true},
    {"1.3.6.1.4.1.7392.11.1.16.40.20", 1, true, true},
    {"1.3.6.1.4.1.7392.11.1.16.40.30", 2, true, true},
    {"1.3.6.1.4.1.7392.11.1.16.40.40", 3, true, true},
    {"1.3.6.1.4.1.7392.17.1.30.1", 0, false, false},
    {"1.3.6.1.4.1.7392.17.1.30.2", 1, false, false},
    {"1.3.6.1.4.1.7392.11.2.16.10", -1, true, false},
};

bool CrhDecodeCertificateCell(const std::string& cell, std::string* der) {
  auto parses = [](const std::string& bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    X509_free(x);
    return x != nullptr;
  };
  auto pem = [&](std::string* out) {
    std::vector<uint8_t> bytes;
    if (!crh::DecodePem(cell, &bytes)) return false;
    out->assign(bytes.begin(), bytes.end());
    return parses(*out);
  };
  if (cell.empty()) return false;
  bool text = true;
  for (unsigned char c : cell) {
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' ||
          (c >= '+' && c <= 'z'))) {
      text = false;
      break;
    }
  }
  if (text) return pem(der);
  if (parses(cell)) {
    *der = cell;
    return true;
  }
  return pem(der);
}

void CrhCertificateRow(CrhConfig* config, CrhCertManager* manager, const CrhTableRow& table,
                       int row, const std::string& cell, const CrhColumn4& column4) {
  if (config->use_second_table_pair == 0 && (table.kind == 2 || table.kind == 3)) return;
  std::string der;
  std::unique_ptr<CmCert> cert;
  if (CrhDecodeCertificateCell(cell, &der)) cert = CmCertFromDer(der);
  if (!cert) {
    CrhReportEvent(20, {std::string(table.oid).substr(0, 44), std::to_string(row + 1)});
    return;
  }
  if (table.kind == 0 || table.kind == 2) cert->trusted_root = true;
  if ((X509_get_extension_flags(cert->x509.get()) & EXFLAG_CA) != 0) {
    unsigned char* name = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(cert->x509.get()), &name);
    if (n > 0) {
      if (config->ca_names.size() == config->ca_names.capacity()) {
        config->ca_names.reserve(config->ca_names.empty() ? 10 : config->ca_names.size() * 2);
      }
      config->ca_names.emplace_back(reinterpret_cast<char*>(name), n);
    }
    OPENSSL_free(name);
  }
  // Only a readable 0 turns checking off; the tables without the column check nothing.
  const bool check = table.column4 ? !(column4.present && column4.readable && column4.value == 0)
                                   : false;
  cert->revocation_check = check;
  if (manager == nullptr) return;
  CmCert* added = nullptr;
  if (manager->AddCert(std::move(cert), &added) == kCmOk) manager->SetLock(added, 1);
}

namespace {

// A cell's value; false when it cannot be read.
bool Cell(QMPHANDLE variable, int row, int column, QMP_VALUE* value, std::vector<uint8_t>* buffer) {
  uint32_t size = 0;
  if (QmpGetCellValueSize(variable, row, column, &size) != QMP_OK) return false;
  buffer->assign(size + 1, 0);
  return QmpGetCellValue(variable, row, column, value, buffer->data(), size) == QMP_OK;
}

std::string Octets(const QMP_VALUE& v) {
  if (v.type != QMP_TYPE_STRING && v.type != QMP_TYPE_DISPLAY_STRING && v.type != QMP_TYPE_IP_ADDRESS) {
    return {};
  }
  return v.data != nullptr ? std::string(static_cast<const char*>(v.data), v.size) : std::string();
}

}  // namespace

void CrhReadTableSettings(CrhConfig* config, CrhCertManager* manager,
                          std::vector<std::string>* watched_dns, const CrhVariableReader& read) {
  for (const CrhTableRow& table : kCrhTableRows) {
    QMPHANDLE variable = nullptr;
    if (read(table.oid, &variable) != 0 || variable == nullptr) {
      if (table.report) CrhReportEvent(23, {table.oid});
      continue;
    }
    int32_t rows = 0, columns = 0;
    if (QmpGetTableDimensions(variable, &rows, &columns) != QMP_OK) rows = 0;
    for (int32_t r = 0; r < rows; ++r) {
      QMP_VALUE value{};
      std::vector<uint8_t> buffer;
      if (table.kind < 0) {
        if (Cell(variable, r, 0, &value, &buffer)) {
          const std::string dn = Octets(value);
          if (!dn.empty() && watched_dns != nullptr) watched_dns->push_back(dn);
        }
        continue;
      }
      const std::string cell = Cell(variable, r, 2, &value, &buffer) ? Octets(value) : std::string();
      CrhColumn4 column4;
      if (table.column4 && columns > 4) {
        column4.present = true;
        if (Cell(variable, r, 4, &value, &buffer) &&
            (value.type == QMP_TYPE_INTEGER || value.type == QMP_TYPE_COUNTER ||
             value.type == QMP_TYPE_TIMETICKS)) {
          column4.readable = true;
          column4.value = value.number;
        }
      }
      CrhCertificateRow(config, manager, table, r, cell, column4);
    }
    QmpClose(variable);
  }
}

}  // namespace certkeeper
