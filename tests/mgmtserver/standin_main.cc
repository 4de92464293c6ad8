// mgmtserver_standin: the management-server stand-in as a program, for trying the transfer service
// by hand. Serves files/ and takes uploads into uploads/ below --root until its input ends.
//   mgmtserver_standin --root DIR [--path /mvms] [--version 2.10] [--cert F --key F]
#include <cstring>
#include <iostream>
#include <string>

#include "tests/mgmtserver/mgmt_server.h"

int main(int argc, char** argv) {
  mgmtserver::StandIn::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--root") options.root = value;
    else if (flag == "--path") options.url_path = value;
    else if (flag == "--version") options.version = value;
    else if (flag == "--cert") options.cert_file = value;
    else if (flag == "--key") options.key_file = value;
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  if (options.root.empty()) {
    std::cerr << "usage: mgmtserver_standin --root DIR [--path /mvms] [--version X.Y]"
                 " [--cert FILE --key FILE]\n";
    return 2;
  }
  mgmtserver::StandIn server(options);
  if (!server.Start()) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << server.Url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}
