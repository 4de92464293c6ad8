#include "cert/handler/report.h"

#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "cert/handler/shell.h"

namespace certkeeper {

namespace {

constexpr char kFont[] = "<FONT FACE=\"Arial, sans-serif\" SIZE=\"2\" color=\"#000040\">";
constexpr char kHeaderFont[] = "<FONT FACE=\"Arial, sans-serif\" SIZE=\"2\" color=\"#ffffff\">";
constexpr char kTableStart[] = "<table border=\"0\" cellpadding=\"2\" cellspacing=\"1\">";
constexpr char kRed[] = "#f0cccc";
constexpr char kYellow[] = "#f0f0bb";

std::string Text(int section, int index) { return CrhHtmlEscape(CrhLanguageText(section, index)); }

void Heading(std::string* out, const std::string& text) { *out += "<BR><P>" + text + "</P>\n"; }

// A header row of the texts (10, first) to (10, last).
// `last_span`: columns the last header covers.
void TableStart(std::string* out, int first, int last, int last_span = 1) {
  *out += kTableStart;
  *out += "<tr>";
  for (int i = first; i <= last; ++i) {
    *out += i == last && last_span > 1
                ? "<th bgcolor=\"#000080\" colspan=\"" + std::to_string(last_span) + "\">"
                : std::string("<th bgcolor=\"#000080\">");
    *out += kHeaderFont + Text(10, i) + "</FONT></th>";
  }
  *out += "</tr>\n";
}

// One cell; `html` is already escaped. Blank values print "&nbsp;".
void Cell(std::string* out, const char* background, const std::string& html) {
  *out += "<td bgcolor=\"";
  *out += background;
  *out += "\">";
  *out += kFont;
  *out += html.find_first_not_of(" \t\r\n") == std::string::npos ? "&nbsp;" : html;
  *out += "</FONT></td>";
}

void HeaderRow(std::string* out, const std::vector<int>& texts) {
  *out += kTableStart;
  *out += "<tr>";
  for (int i : texts) *out += std::string("<th bgcolor=\"#000080\">") + kHeaderFont + Text(10, i) + "</FONT></th>";
  *out += "</tr>\n";
}

bool Status(int s) { return s == 0 || s == 1 || s == 7; }

int StatusOfState(int state, bool checked, bool trusted_root) {
  if (!checked) return 0;
  switch (state) {
    case 0: return trusted_root ? 7 : 1;
    case 3: case 20: return 5;
    case 4: case 14: return 6;
    case 6: case 16: return 3;
    case 7: return 8;
    case 28: case 29: return 4;
    case 30: return 14;
    case 31: case 32: return 0;
    default: return 2;
  }
}

std::string AsnDate(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.4d/%.2d/%.2d %.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

std::string NameOf(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, n);
  BIO_free(bio);
  return text;
}

std::string Names(X509* x, bool alternatives) {
  std::string html = "DN = [" + CrhHtmlEscape(NameOf(X509_get_subject_name(x))) + "]<BR>";
  if (!alternatives) return html;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    auto str = [](const ASN1_STRING* a) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(a)), ASN1_STRING_length(a));
    };
    if (g->type == GEN_IPADD && ASN1_STRING_length(g->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(g->d.iPAddress);
      html += "IPv4 = [" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
              std::to_string(b[2]) + "." + std::to_string(b[3]) + "]<BR>";
    } else if (g->type == GEN_EMAIL) {
      html += "e-mail = [" + CrhHtmlEscape(str(g->d.rfc822Name)) + "]<BR>";
    } else if (g->type == GEN_DNS) {
      html += "DNS = [" + CrhHtmlEscape(str(g->d.dNSName)) + "]<BR>";
    }
  }
  GENERAL_NAMES_free(sans);
  return html;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void CertificateRows(std::string* out, const CrhCertManager& manager) {
  struct Row {
    const CmCert* cert;
    std::string issuer, subject;
    std::string start;
  };
  std::vector<Row> rows;
  for (const CmCert* c : manager.Certificates()) {
    X509* x = c->x509.get();
    rows.push_back({c, Lower(NameOf(X509_get_issuer_name(x))), Lower(NameOf(X509_get_subject_name(x))),
                    AsnDate(X509_get0_notBefore(x))});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.issuer != b.issuer) return a.issuer < b.issuer;
    if (a.subject != b.subject) return a.subject < b.subject;
    return ASN1_TIME_compare(X509_get0_notBefore(a.cert->x509.get()), X509_get0_notBefore(b.cert->x509.get())) < 0;
  });
  for (int ca_table = 1; ca_table >= 0; --ca_table) {
    Heading(out, Text(10, ca_table ? 2 : 3));
    HeaderRow(out, ca_table ? std::vector<int>{16, 17, 18, 19, 20, 21, 22, 23}
                            : std::vector<int>{16, 17, 18, 19, 20, 22, 23});
    int k = 0;
    for (const Row& r : rows) {
      X509* x = r.cert->x509.get();
      const bool ca = (X509_get_extension_flags(x) & EXFLAG_CA) != 0;
      if (ca != (ca_table == 1)) continue;
      const char* bg = k++ % 2 == 0 ? "#e0e0e0" : "#f0f0f0";
      *out += "<tr>";
      Cell(out, bg, CrhHtmlEscape(CrhSerialDecimal(x)));
      Cell(out, bg, "DN = [" + CrhHtmlEscape(NameOf(X509_get_issuer_name(x))) + "]<BR>");
      Cell(out, bg, Names(x, true));
      Cell(out, bg, CrhHtmlEscape(r.start));
      Cell(out, bg, CrhHtmlEscape(AsnDate(X509_get0_notAfter(x))));
      if (ca) Cell(out, bg, Text(10, r.cert->revocation_check ? 8 : 9));
      const int s = CrhCertStatus(*r.cert);
      Cell(out, Status(s) ? bg : kRed, Text(3, s));
      Cell(out, bg, s != 0 && r.cert->record.trusted_until
                        ? CrhHtmlEscape(CrhReportTime(*r.cert->record.trusted_until))
                        : std::string());
      *out += "</tr>\n";
    }
    *out += "</table>";
  }
}

void CrlRows(std::string* out, const CrhCertManager& manager) {
  std::vector<const CmCrl*> crls = manager.Crls();
  std::sort(crls.begin(), crls.end(), [](const CmCrl* a, const CmCrl* b) {
    const std::string ia = Lower(NameOf(X509_CRL_get_issuer(a->crl.get())));
    const std::string ib = Lower(NameOf(X509_CRL_get_issuer(b->crl.get())));
    if (ia != ib) return ia < ib;
    return ASN1_TIME_compare(X509_CRL_get0_lastUpdate(a->crl.get()), X509_CRL_get0_lastUpdate(b->crl.get())) > 0;
  });
  int k = 0;
  for (const CmCrl* c : crls) {
    const char* bg = k++ % 2 == 0 ? "#e0e0e0" : "#f0f0f0";
    std::string number = "-";
    auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(c->crl.get(), NID_crl_number, nullptr, nullptr));
    if (n != nullptr) {
      BIGNUM* bn = ASN1_INTEGER_to_BN(n, nullptr);
      char* dec = bn != nullptr ? BN_bn2dec(bn) : nullptr;
      if (dec != nullptr) number = dec;
      OPENSSL_free(dec);
      BN_free(bn);
      ASN1_INTEGER_free(n);
    }
    *out += "<tr>";
    Cell(out, bg, CrhHtmlEscape(number));
    Cell(out, bg, "DN = [" + CrhHtmlEscape(NameOf(X509_CRL_get_issuer(c->crl.get()))) + "]<BR>");
    Cell(out, bg, CrhHtmlEscape(AsnDate(X509_CRL_get0_lastUpdate(c->crl.get()))));
    Cell(out, bg, CrhHtmlEscape(AsnDate(X509_CRL_get0_nextUpdate(c->crl.get()))));
    const int s = CrhCrlStatus(*c);
    Cell(out, Status(s) ? bg : kRed, Text(3, s));
    *out += "</tr>\n";
  }
}

const CrhCertManager* g_report_manager = nullptr;

}  // namespace

int CrhCertStatus(const CmCert& cert) {
  const bool checked = cert.record.trust_computed.has_value() || cert.last_state != 0;
  return StatusOfState(cert.last_state, checked, cert.trusted_root);
}

int CrhCrlStatus(const CmCrl& crl) {
  const bool checked = crl.signature_checked || crl.last_state != 0;
  switch (crl.last_state) {
    case 14: return 10;
    case 16: return 13;
    case 17: return 9;
    case 20: return 12;
    case 29: return 11;
    default: return StatusOfState(crl.last_state, checked, false);
  }
}

void CrhStatusReport(std::string* buffer, const CrhCertManager* manager) {
  g_report_manager = manager;
  CrhStatusReport(buffer, manager != nullptr);
  g_report_manager = nullptr;
}

std::string CrhHtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string CrhReportTime(int64_t seconds) {
  if (seconds == 0) return CrhLanguageText(10, 7);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return CrhLanguageText(10, 7);
  char text[64];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// One row per row of the request status table; the in-memory request adds its state and
// certificate status.
static void RequestRows(std::string* out) {
  const CrhState& state = TheState();
  if (!state.request_table) return;
  int k = 0;
  for (const std::string& dn : state.request_table->Dns()) {
    const CrhRequestTable& table = *state.request_table;
    const char* row = k++ % 2 == 0 ? "#e0e0e0" : "#f0f0f0";
    *out += "<tr>";
    Cell(out, row, CrhHtmlEscape("DN = [" + dn + "]"));
    Cell(out, row, CrhHtmlEscape(table.Text(dn, kColSent)));
    Cell(out, row, CrhHtmlEscape(table.Text(dn, kColReceived)));
    const int protocol = table.Int(dn, kColProtocol);
    Cell(out, protocol == 0 ? kRed : row, Text(7, protocol < 0 ? 0 : protocol));
    const std::string md5 = table.Text(dn, kColRequestMd5);
    Cell(out, row,
         CrhHtmlEscape(md5.empty() ? std::string("MD5 = [ ]")
                                   : "MD5 = [" + md5.substr(0, 24) + " " + (md5.size() > 24 ? md5.substr(24) : "") +
                                         "]"));
    const CrhRequest* request = state.requests ? state.requests->Find(dn) : nullptr;
    if (request == nullptr) {
      Cell(out, row, Text(10, 6));
      Cell(out, row, "");
    } else {
      const int s = table.State(dn);
      Cell(out, s == 0 ? kRed : (s == 1 || s == 3) ? kYellow : row, Text(4, s + 1));
      switch (request->cert_status) {
        case 1: {
          // The status of the certificate found for the request's key, as the store holds it now.
          int s = 0;
          if (g_report_manager != nullptr) {
            for (const CmCert* c : g_report_manager->Certificates()) {
              if (c->record.der == request->cert_der) {
                s = CrhCertStatus(*c);
                break;
              }
            }
          }
          Cell(out, Status(s) ? row : kRed, Text(3, s));
          break;
        }
        case 2: {
          const int r = static_cast<int>(CrhReasonOfState(request->search_state));
          Cell(out, r == 0 ? row : kRed, Text(1, r));
          break;
        }
        case 3: Cell(out, kRed, Text(10, 15)); break;
        default: Cell(out, row, ""); break;
      }
    }
    *out += "</tr>\n";
  }
}

void CrhStatusReport(std::string* buffer, bool have_certificate_manager) {
  std::string& out = *buffer;
  out += "<h2><font face=\"Arial,Helvetica,Sans-serif\">" + Text(10, 0) + "</font></h2>";

  // Certificates. Without a certificate manager there is nothing to list.
  if (!have_certificate_manager) {
    Heading(&out, Text(10, 3));
  } else {
    if (g_report_manager != nullptr) {
      CertificateRows(&out, *g_report_manager);
    } else {
      Heading(&out, Text(10, 2));
      HeaderRow(&out, {16, 17, 18, 19, 20, 21, 22, 23});
      out += "</table>";
      Heading(&out, Text(10, 3));
      HeaderRow(&out, {16, 17, 18, 19, 20, 22, 23});
      out += "</table>";
    }
  }

  // CRLs and enrolment requests: their rows come from the certificate manager and the request
  // status table.
  Heading(&out, Text(10, 4));
  TableStart(&out, 29, 32);
  if (g_report_manager != nullptr) CrlRows(&out, *g_report_manager);
  out += "</table>\n";
  Heading(&out, Text(10, 5));
  TableStart(&out, 34, 39, 2);  // the state and the certificate status share the last header
  RequestRows(&out);
  out += "</table>\n";

  // Events, newest first.
  Heading(&out, Text(10, 1));
  TableStart(&out, 25, 27, 2);  // the title and the text share the last header
  const size_t count = CrhEventCount();
  for (size_t k = 0; k < count; ++k) {
    CrhEventEntry e;
    if (!CrhEventGet(count - 1 - k, &e)) continue;
    const char* row = k % 2 == 0 ? "#e0e0e0" : "#f0f0f0";
    out += "<tr>";
    Cell(&out, row, CrhHtmlEscape(CrhReportTime(e.time)));
    switch (e.level) {
      case 0: Cell(&out, row, Text(10, 10)); break;
      case 1: Cell(&out, kYellow, Text(10, 11)); break;
      case 2: Cell(&out, kRed, Text(10, 12)); break;
      default: Cell(&out, kYellow, Text(10, 13)); break;
    }
    Cell(&out, row, CrhHtmlEscape(e.title));
    Cell(&out, row, CrhHtmlEscape(e.text));
    out += "</tr>\n";
  }
  out += "</table>\n";
}

}  // namespace certkeeper
