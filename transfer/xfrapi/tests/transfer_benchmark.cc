// A 64 MB download through XfrTransferPackage on the share channel, against cp copying the same
// file in the same run; and on the server channel from the management-server stand-in, against
// curl fetching the same package from it. The "ratio" counter is the tool's time over ours (1.0: as
// fast as cp or curl); "ratio_synced" compares with the tool followed by a sync of its copy, the
// like-for-like floor, since our target is flushed to disk before it takes its name (a crash never
// leaves a partial file under the final name). "ms_tool" and "ms_tool_synced" are those floors per
// iteration, beside the benchmark's own time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/policy/files/tests/test_signing.h"
#include "platform/files/files.h"
#include "tests/mgmtserver/mgmt_server.h"
#include "tests/support/temp_root.h"
#include "transfer/xfrapi/tests/fake_host_system.h"
#include "transfer/xfrapi/xfrapi.h"

namespace {

constexpr size_t kFileBytes = 64u << 20;

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the kFileBytes test file at `path`.
void WriteBigFile(const std::string& path) {
  std::ofstream big(path, std::ios::binary);
  std::string block(1 << 20, 'b');
  for (size_t i = 0; i < kFileBytes / block.size(); ++i) big << block;
}

// Each iteration: our transfer of `request` (the iteration's time), then the `tool` command
// fetching the same file to `tool_target` (`tool_failed` is the error when it fails), then a sync
// of that copy; the counters compare them.
void TimeAgainstTool(benchmark::State& state, XfrRequest* request, const std::string& tool,
                     const char* tool_failed, const std::string& tool_target) {
  const std::string sync = "sync '" + tool_target + "'";
  double ours = 0, theirs = 0, theirs_synced = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (XfrTransferPackage(request, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    double t = Seconds(start);
    ours += t;
    start = std::chrono::steady_clock::now();
    if (std::system(tool.c_str()) != 0) {
      state.SkipWithError(tool_failed);
      break;
    }
    theirs += Seconds(start);
    if (std::system(sync.c_str()) != 0) {
      state.SkipWithError("sync failed");
      break;
    }
    theirs_synced += Seconds(start);
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
  state.counters["ratio_synced"] = ours > 0 ? theirs_synced / ours : 0;
  state.counters["ms_tool"] = 1e3 * theirs / static_cast<double>(state.iterations());
  state.counters["ms_tool_synced"] = 1e3 * theirs_synced / static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kFileBytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ShareDownloadAgainstCp(benchmark::State& state) {
  testing_support::TempMachineRoot root;
  xfrapi::testing::FakeHostSystem host;
  namespace fs = std::filesystem;
  const std::string config =
      "[Access]\nLockFile=lock.flg\nLockTimeout=20\n[Packages]\nParams=TypeID,Method,SubDir,"
      "ProvideName\nType1=7,1,1,0\n[Dirs]\nDir1=out\n";
  fs::create_directories(root.path() + "/c/pkg");
  fs::create_directories(root.path() + "/c/spool");
  fs::create_directories(root.path() + "/comm/out/ws1");
  std::ofstream(root.path() + "/c/pkg/commdir.cfg") << config;
  std::ofstream(root.path() + "/comm/commdir.cfg") << config;
  WriteBigFile(root.path() + "/comm/out/ws1/big.bin");
  platform::files::SetShareMapping("\\\\srv\\comm", "comm");
  uint16_t indexed = 0;
  if (XfrInitialize("\\\\srv\\comm", "C:\\pkg", 2, 1, nullptr, 0, nullptr, 0, "C:\\spool",
                    nullptr, nullptr, nullptr, nullptr, nullptr, &indexed) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  const char* ids[] = {"ws1"};
  XfrRequest connect;
  XfrRequestInit(&connect);
  XfrTransferPackage(&connect, nullptr, nullptr, nullptr);
  XfrRequest r;
  XfrRequestInit(&r);
  r.type = 7;
  r.fileName = "big.bin";
  r.identityCount = 1;
  r.identities = ids;
  const std::string cp = "cp '" + root.path() + "/comm/out/ws1/big.bin' '" + root.path() +
                         "/c/cp.bin'";
  TimeAgainstTool(state, &r, cp, "cp failed", root.path() + "/c/cp.bin");
  XfrClose();
}
BENCHMARK(BM_ShareDownloadAgainstCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ServerDownloadAgainstCurl(benchmark::State& state) {
  testing_support::TempMachineRoot root;
  xfrapi::testing::FakeHostSystem host;
  namespace fs = std::filesystem;
  const std::string config =
      "[Access]\nLockFile=lock.flg\nLockTimeout=20\n[Packages]\nParams=TypeID,Method,SubDir,"
      "ProvideName,Name\nType1=5,2,1,1,.pkg\n[Dirs]\nDir1=in\n";
  fs::create_directories(root.path() + "/c/pkg/in");
  fs::create_directories(root.path() + "/c/spool");
  fs::create_directories(root.path() + "/server/files");
  std::ofstream(root.path() + "/c/pkg/commdir.cfg") << config;
  WriteBigFile(root.path() + "/server/files/5-ws1.pkg");
  mgmtserver::StandIn::Options options;
  options.root = root.path() + "/server";
  mgmtserver::StandIn server(options);
  if (!server.Start()) {
    state.SkipWithError("no server");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  uint16_t indexed = 0;
  if (XfrInitialize(url.c_str(), "C:\\pkg", 2, 2, nullptr, 0, nullptr, 0, "C:\\spool", "",
                    "mvms", "comm", nullptr, nullptr, &indexed) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  const char* ids[] = {"ws1"};
  LastUsedNameRecord rec{};
  rec.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
  rec.type = 5;
  rec.hostCount = 1;
  rec.hosts = const_cast<char**>(ids);
  std::strcpy(rec.hostFolder, "ws1");
  XfrSetLastUsedNames(&rec);
  XfrRequest connect;
  XfrRequestInit(&connect);
  XfrTransferPackage(&connect, nullptr, nullptr, nullptr);
  XfrRequest r;
  XfrRequestInit(&r);
  r.type = 5;
  r.identityCount = 1;
  r.identities = ids;
  const std::string curl = "curl -s -o '" + root.path() + "/c/curl.bin' '" + url +
                           "/mvms/files/5-ws1.pkg'";
  TimeAgainstTool(state, &r, curl, "curl failed", root.path() + "/c/curl.bin");
  XfrClose();
  server.Stop();
}
BENCHMARK(BM_ServerDownloadAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
