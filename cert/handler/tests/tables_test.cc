// The certificate tables: cells in PEM (LF and CR LF) and DER, trusted roots for kinds 0 and 2,
// CA names, the second table pair switch, garbage rows (event 20) and the revocation column.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "broker/installroot/install_root.h"
#include "cert/handler/cert_tables.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "cert/handler/tests/english_root.h"
#include "cert/handler/tests/test_pki.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

constexpr int64_t kNow = 1800000000;

std::string Pem(X509* x, bool crlf) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  if (!crlf) return pem;
  std::string out;
  for (char c : pem) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(certkeeper_test::InstallEnglish(CRH_LANG_DIR));
    CrhEventRingClear();
    root_key_ = test_pki::MakeKey();
    ca_key_ = test_pki::MakeKey();
    root_ = test_pki::MakeCert({.cn = "Table Root", .not_before = kNow - 86400, .not_after = kNow + 86400 * 90,
                                .serial = 1, .ca = true},
                               root_key_.get(), nullptr, nullptr);
    ca_ = test_pki::MakeCert({.cn = "Table CA", .not_before = kNow - 86400, .not_after = kNow + 86400 * 90,
                              .serial = 2, .ca = true},
                             ca_key_.get(), root_.get(), root_key_.get());
    leaf_ = test_pki::MakeCert({.cn = "Table leaf", .not_before = kNow - 86400, .not_after = kNow + 86400 * 90,
                                .serial = 3},
                               ca_key_.get(), ca_.get(), ca_key_.get());
  }
  void TearDown() override {
    for (auto& [oid, h] : tables_) QmpClose(h);
    CrhLanguageUnload();
  }

  // A table of five columns (name, description, certificate, comment, revocation check); the
  // fifth column's type is `column4_type`.
  QMPHANDLE& Table(const std::string& oid, uint32_t column4_type = QMP_TYPE_INTEGER, int columns = 5) {
    QMPHANDLE& h = tables_[oid];
    if (h == nullptr) {
      QmpCreatePolicyVar(&h);
      const uint32_t types[5] = {QMP_TYPE_STRING | 0x1000, QMP_TYPE_STRING, QMP_TYPE_STRING,
                                 QMP_TYPE_STRING, column4_type};
      EXPECT_EQ(QmpMakeTable(h, columns, types), QMP_OK);
    }
    return h;
  }
  void Row(const std::string& oid, const std::string& cell, int check = -1,
           uint32_t column4_type = QMP_TYPE_INTEGER, int columns = 5) {
    QMPHANDLE h = Table(oid, column4_type, columns);
    int32_t rows = 0, cols = 0;
    QmpGetTableDimensions(h, &rows, &cols);
    ASSERT_EQ(QmpInsertRow(h, rows), QMP_OK);
    QmpSetCellStringA(h, rows, 0, ("row" + std::to_string(rows)).c_str());
    QmpSetCellStringA(h, rows, 2, cell.c_str());
    if (check >= 0) QmpSetCellInt(h, rows, 4, check);
    if (column4_type == QMP_TYPE_STRING) QmpSetCellStringA(h, rows, 4, "yes");
  }
  void Read(CrhConfig* config, CrhCertManager* m, std::vector<std::string>* watched = nullptr) {
    CrhReadTableSettings(config, m, watched, [this](const char* oid, QMPHANDLE* out) -> int32_t {
      auto it = tables_.find(oid);
      if (it == tables_.end()) return -1;
      QmpCreatePolicyVar(out);
      return QmpCopy(*out, it->second) == QMP_OK ? 0 : -1;
    });
  }
  const CmCert* Find(CrhCertManager& m, X509* x) {
    for (const CmCert* c : m.Certificates()) {
      if (c->record.der == test_pki::Der(x)) return c;
    }
    return nullptr;
  }

  testing_support::TempMachineRoot machine_;
  test_pki::Key root_key_, ca_key_;
  test_pki::Cert root_, ca_, leaf_;
  std::map<std::string, QMPHANDLE> tables_;
};

const char kTrusted[] = "1.3.6.1.4.1.7392.11.1.16.40.10";
const char kVerifiable[] = "1.3.6.1.4.1.7392.11.1.16.40.20";
const char kTrusted2[] = "1.3.6.1.4.1.7392.11.1.16.40.30";
const char kSuiteTrusted[] = "1.3.6.1.4.1.7392.17.1.30.1";
const char kRequests[] = "1.3.6.1.4.1.7392.11.2.16.10";

TEST_F(TablesTest, RowsBecomeStoreEntriesAndCaNames) {
  CrhConfig config;
  CrhCertManager m(CmConfig{}, [] { return kNow; });
  Row(kTrusted, Pem(root_.get(), true), 1);
  std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  Row(kTrusted, garbage, 1);
  Row(kVerifiable, Pem(ca_.get(), false), 0);  // DER cells: CellDecoding
  Row(kTrusted2, Pem(leaf_.get(), false));  // column 4 left unset: not a readable 0
  Read(&config, &m);
  const CmCert* root = Find(m, root_.get());
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->trusted_root);
  EXPECT_TRUE(root->revocation_check);
  EXPECT_EQ(m.EntryOf(root)->lock_time, -1);
  const CmCert* ca = Find(m, ca_.get());
  ASSERT_NE(ca, nullptr);
  EXPECT_FALSE(ca->trusted_root);
  EXPECT_FALSE(ca->revocation_check);
  ASSERT_EQ(config.ca_names.size(), 2u);
  EXPECT_EQ(config.ca_names[0], test_pki::SubjectDer(root_.get()));
  EXPECT_EQ(config.ca_names[1], test_pki::SubjectDer(ca_.get()));
  const CmCert* leaf = Find(m, leaf_.get());
  ASSERT_NE(leaf, nullptr);
  EXPECT_TRUE(leaf->trusted_root);  // kind 2 is a trusted table
  // The garbage row: event 20 with the identifier and the row counted from 1.
  bool reported = false;
  for (size_t i = 0; i < CrhEventCount(); ++i) {
    CrhEventEntry e;
    CrhEventGet(i, &e);
    reported = reported || e.text == std::string("Policy table OID:") + kTrusted + ", Row:2.";
  }
  EXPECT_TRUE(reported);
}

TEST_F(TablesTest, SecondPairOffLoadsAndReportsNothing) {
  CrhConfig config;
  config.use_second_table_pair = 0;
  CrhCertManager m(CmConfig{}, [] { return kNow; });
  Row(kTrusted2, Pem(root_.get(), false), 1);
  Row(kTrusted2, "garbage", 1);
  Read(&config, &m);
  EXPECT_EQ(m.size(), 0u);
  for (size_t i = 0; i < CrhEventCount(); ++i) {
    CrhEventEntry e;
    CrhEventGet(i, &e);
    EXPECT_EQ(e.text.find("Policy table"), std::string::npos) << e.text;
  }
}

TEST_F(TablesTest, RevocationColumn) {
  struct Case {
    const char* name;
    const char* table;
    uint32_t column4_type;
    int value;
    bool checked;
  };
  const Case cases[] = {
      {"number 0", kTrusted, QMP_TYPE_INTEGER, 0, false},
      {"number 1", kTrusted, QMP_TYPE_INTEGER, 1, true},
      {"not a number", kTrusted, QMP_TYPE_STRING, -1, true},
      {"table without the column", kSuiteTrusted, QMP_TYPE_INTEGER, 1, false},
  };
  for (const Case& c : cases) {
    for (auto& [oid, h] : tables_) QmpClose(h);
    tables_.clear();
    CrhConfig config;
    CrhCertManager m(CmConfig{}, [] { return kNow; });
    Row(c.table, Pem(root_.get(), false), c.value, c.column4_type,
        std::string(c.table) == kSuiteTrusted ? 3 : 5);
    Read(&config, &m);
    const CmCert* root = Find(m, root_.get());
    ASSERT_NE(root, nullptr) << c.name;
    EXPECT_EQ(root->revocation_check, c.checked) << c.name;
    EXPECT_TRUE(root->trusted_root) << c.name;
  }
}

TEST_F(TablesTest, RequestTableSubjectsAreWatched) {
  CrhConfig config;
  CrhCertManager m(CmConfig{}, [] { return kNow; });
  QMPHANDLE& h = tables_[kRequests];
  QmpCreatePolicyVar(&h);
  const uint32_t types[2] = {QMP_TYPE_STRING | 0x1000, QMP_TYPE_INTEGER};
  ASSERT_EQ(QmpMakeTable(h, 2, types), QMP_OK);
  ASSERT_EQ(QmpInsertRow(h, 0), QMP_OK);
  QmpSetCellStringA(h, 0, 0, "CN=watched,O=Example");
  std::vector<std::string> watched;
  Read(&config, &m, &watched);
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0], "CN=watched,O=Example");
}

TEST_F(TablesTest, CellDecoding) {
  std::string der;
  EXPECT_TRUE(CrhDecodeCertificateCell(Pem(root_.get(), true), &der));
  EXPECT_EQ(der, test_pki::Der(root_.get()));
  EXPECT_TRUE(CrhDecodeCertificateCell(test_pki::Der(root_.get()), &der));
  EXPECT_FALSE(CrhDecodeCertificateCell("", &der));
  EXPECT_FALSE(CrhDecodeCertificateCell(std::string("\x30\x03\x02\x01", 4), &der));
}

}  // namespace
}  // namespace certkeeper
