// Download and upload of a 64 MB package through srvlink against the management-server stand-in,
// and, as the floor in the same run, curl's command line against the same server and files.
// Prints MB/s of each (median of the rounds) and the ratio srvlink / curl. srvlink's download ends
// with the safe write's flush to disk (the file must survive a crash once it has its final name),
// which curl's command line does not do; a second floor, curl followed by "sync FILE", shows the
// same work with that flush, so the two ratios separate transfer speed from disk speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/mgmtserver/mgmt_server.h"
#include "tests/support/temp_root.h"
#include "transfer/srvlink/srvlink.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPackageBytes = 64u << 20;
constexpr int kRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Fn>
double Seconds(Fn fn) {
  const auto start = Clock::now();
  if (!fn()) {
    std::fprintf(stderr, "a transfer failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void WritePattern(const std::string& path) {
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (size_t mb = 0; mb < kPackageBytes >> 20; ++mb) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + mb) & 0xFF);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main() {
  testing_support::TempMachineRoot root;
  const std::string local = root.path() + "/c/in";
  std::filesystem::create_directories(local);
  mgmtserver::StandIn::Options options;
  options.root = root.path() + "/server";
  mgmtserver::StandIn server(options);
  if (!server.Start()) return 1;
  WritePattern(options.root + "/files/bench.pkg");
  WritePattern(local + "/up.pkg");

  if (MVMSInitialize(0, nullptr) != XFR_OK) return 1;
  MVMSConnection c = nullptr;
  if (MVMSConnect(server.Url().c_str(), nullptr, nullptr, &c) != XFR_OK) return 1;

  const std::string download_url = server.Url() + "/files/bench.pkg?Type=4";
  const std::string upload_url =
      server.Url() + "?MVMSCommand=UploadPackage&Type=6&Identity0=ws1&Encoding=UTF-8&FileName=up.pkg";
  const std::string curl_download = "curl -sf --http1.0 -o '" + local + "/curl.pkg' '" +
                                    download_url + "'";
  const std::string curl_upload = "curl -sf --http1.0 -H 'Content-Type:' --data-binary '@" +
                                  local + "/up.pkg' -o /dev/null '" + upload_url + "'";

  const std::string curl_download_synced = curl_download + " && sync '" + local + "/curl.pkg'";

  std::vector<double> ours_down, curl_down, curl_down_synced, ours_up, curl_up;
  for (int round = 0; round < kRounds; ++round) {
    ours_down.push_back(Seconds([&] {
      return MVMSDownloadFile(c, "/mvms/files/bench.pkg?Type=4", "C:\\in\\down.pkg", nullptr,
                              nullptr, nullptr) == XFR_OK;
    }));
    curl_down.push_back(Seconds([&] { return std::system(curl_download.c_str()) == 0; }));
    curl_down_synced.push_back(
        Seconds([&] { return std::system(curl_download_synced.c_str()) == 0; }));
    ours_up.push_back(Seconds([&] {
      const char* ids[] = {"ws1"};
      char name[256] = "up.pkg";
      int32_t size = sizeof name;
      return MVMSSendPackage(c, 6, 1, ids, "C:\\in\\up.pkg", name, &size) == XFR_OK &&
             size == static_cast<int32_t>(kPackageBytes);
    }));
    curl_up.push_back(Seconds([&] { return std::system(curl_upload.c_str()) == 0; }));
    // Keep the server's folder from filling up with uploads.
    for (auto& e : std::filesystem::directory_iterator(options.root + "/uploads")) {
      std::filesystem::remove(e.path());
    }
  }
  MVMSDisconnect(c);
  MVMSCleanup();
  server.Stop();

  const double mb = static_cast<double>(kPackageBytes) / (1 << 20);
  const double od = mb / Median(ours_down), cd = mb / Median(curl_down);
  const double cds = mb / Median(curl_down_synced);
  const double ou = mb / Median(ours_up), cu = mb / Median(curl_up);
  std::printf("srvlink download 64 MB: %.1f MB/s (median of %d)\n", od, kRounds);
  std::printf("floor: curl command line download 64 MB: %.1f MB/s\n", cd);
  std::printf("ratio srvlink / curl, download: %.2f (target >= 0.95)\n", od / cd);
  std::printf("floor: curl command line download 64 MB, then sync of the file: %.1f MB/s\n", cds);
  std::printf("ratio srvlink / (curl + sync), download: %.2f\n", od / cds);
  std::printf("srvlink upload 64 MB: %.1f MB/s (median of %d)\n", ou, kRounds);
  std::printf("floor: curl command line upload 64 MB: %.1f MB/s\n", cu);
  std::printf("ratio srvlink / curl, upload: %.2f (target >= 0.95)\n", ou / cu);
  return 0;
}
