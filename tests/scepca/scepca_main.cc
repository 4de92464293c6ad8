// scepca: the test SCEP CA as a program. Prints its URL, writes the CA certificate (PEM) to the
// file named by --ca-out and serves until its input ends.
//   scepca --ca-out FILE [--ra] [--3des] [--pending N]
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/scepca/scep_ca.h"

int main(int argc, char** argv) {
  scepca::ScepCa::Options options;
  std::string ca_out;
  int pending = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--ra") {
      options.with_ra = true;
    } else if (flag == "--3des") {
      options.triple_des = true;
    } else if (flag == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (flag == "--pending" && i + 1 < argc) {
      pending = std::stoi(argv[++i]);
    } else {
      std::cerr << "usage: scepca --ca-out FILE [--ra] [--3des] [--pending N]\n";
      return 2;
    }
  }
  if (ca_out.empty()) {
    std::cerr << "usage: scepca --ca-out FILE [--ra] [--3des] [--pending N]\n";
    return 2;
  }
  scepca::ScepCa ca(options);
  std::ofstream(ca_out) << ca.CaCertPem();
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
