// scepca: the test SCEP CA as a program. Prints its URL and serves until its input ends. The CA is
// a new self-signed one, whose certificate (PEM) goes to the file named by --ca-out, or the CA
// given by --ca-cert and --ca-key (PEM files).
//   scepca (--ca-out FILE | --ca-cert FILE --ca-key FILE) [--ra] [--3des] [--pending N]
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/scepca/scep_ca.h"

namespace {

int Usage() {
  std::cerr << "usage: scepca (--ca-out FILE | --ca-cert FILE --ca-key FILE) [--ra] [--3des] [--pending N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  scepca::ScepCa::Options options;
  std::string ca_out, ca_cert_file, ca_key_file;
  int pending = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--ra") {
      options.with_ra = true;
    } else if (flag == "--3des") {
      options.triple_des = true;
    } else if (flag == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (flag == "--ca-cert" && i + 1 < argc) {
      ca_cert_file = argv[++i];
    } else if (flag == "--ca-key" && i + 1 < argc) {
      ca_key_file = argv[++i];
    } else if (flag == "--pending" && i + 1 < argc) {
      pending = std::stoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  const bool outside = !ca_cert_file.empty() || !ca_key_file.empty();
  if (outside == !ca_out.empty() || (outside && (ca_cert_file.empty() || ca_key_file.empty()))) return Usage();
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  if (outside) {
    if (FILE* f = std::fopen(ca_cert_file.c_str(), "r")) {
      cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    if (FILE* f = std::fopen(ca_key_file.c_str(), "r")) {
      key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    if (cert == nullptr || key == nullptr || X509_check_private_key(cert, key) != 1) {
      std::cerr << "scepca: the CA certificate and key cannot be read, or do not match\n";
      X509_free(cert);
      EVP_PKEY_free(key);
      return 1;
    }
    options.ca_cert = cert;
    options.ca_key = key;
    // Serial numbers of an earlier run under the same CA are not issued again.
    options.first_serial = static_cast<long>(std::time(nullptr));
  }
  scepca::ScepCa ca(options);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!outside) std::ofstream(ca_out) << ca.CaCertPem();
  ca.Script(std::vector<scepca::Step>(static_cast<size_t>(pending), scepca::Step{scepca::Reply::kPending}));
  if (!ca.Start()) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << ca.Url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ca.Stop();
  return 0;
}
