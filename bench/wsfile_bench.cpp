// Saving and reading a workspace of one 1e7-item int32 array and 1e5 small
// nested arrays, beside copying the same file with read and write: the
// counter "vs_copy" is the operation's time over the copy's (the goal is at
// most 2), "MB/s" its speed. Loading reads into the main heap and includes
// every check, the relocation and the integrity check; reading for a copy
// includes every check and the relocation into a heap of its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "memory1.h"
#include "memory3.h"
#include "pockutil.h"
#include "wsfile.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

static const char* bench_path = "/tmp/velmor-wsfile-bench.vws";

static void build_contents() {
  if (root_slot(RS_USER0)) return;
  LocalRoot all(new_vector(nested, 2), true);
  Pocket* big = new_vector(int32, 10000000);
  for (uint32_t i = 0; i < 10000000; i++) static_cast<int32_t*>(data_of(big))[i] = int32_t(i * 7919u);
  big->type |= TW_NARROWED;
  slots_of(all.p())[0] = addr_of(big);
  LocalRoot small(new_vector(nested, 100000), true);
  for (uint32_t i = 0; i < 100000; i++) {
    Pocket* v = new_vector(int32, 3);
    static_cast<int32_t*>(data_of(v))[0] = int32_t(i);
    static_cast<int32_t*>(data_of(v))[1] = int32_t(i + 1);
    static_cast<int32_t*>(data_of(v))[2] = int32_t(i + 2);
    v->type |= TW_NARROWED;
    slots_of(small.p())[i] = addr_of(v);
  }
  slots_of(all.p())[1] = addr_of(small.give());
  root_set(RS_USER0, all.p());
}

// Seconds to copy the file with read and write, synced like a save.
static double copy_seconds(size_t* bytes) {
  auto t0 = std::chrono::steady_clock::now();
  int in = open(bench_path, O_RDONLY), out = open("/tmp/velmor-wsfile-bench.copy", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0) {
    if (write(out, buf.data(), size_t(n)) != n) break;
    total += size_t(n);
  }
  fsync(out);
  close(in);
  close(out);
  std::remove("/tmp/velmor-wsfile-bench.copy");
  *bytes = total;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static void BM_WsSave(benchmark::State& state) {
  ensure_workspace();
  build_contents();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (ws_save(bench_path)) state.SkipWithError("save failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  size_t bytes;
  double copy = copy_seconds(&bytes);
  double each = total / double(state.iterations());
  state.counters["vs_copy"] = each / copy;
  state.counters["MB/s"] = double(bytes) / each / 1e6;
}
BENCHMARK(BM_WsSave)->Unit(benchmark::kMillisecond)->Iterations(3);

// )LOAD: the file read into the main heap, checked, relocated and verified.
static void BM_WsLoad(benchmark::State& state) {
  ensure_workspace();
  build_contents();
  if (ws_save(bench_path)) state.SkipWithError("save failed");
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    WsImage img;
    if (ws_read(bench_path, WT_MAIN, img) || ws_install(img)) state.SkipWithError("load failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  size_t bytes;
  double copy = copy_seconds(&bytes);
  double each = total / double(state.iterations());
  state.counters["vs_copy"] = each / copy;
  state.counters["MB/s"] = double(bytes) / each / 1e6;
}
BENCHMARK(BM_WsLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_WsRead(benchmark::State& state) {
  ensure_workspace();
  build_contents();
  if (ws_save(bench_path)) state.SkipWithError("save failed");
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    WsImage img;
    if (ws_read(bench_path, WT_COPY, img)) state.SkipWithError("read failed");
    CopyHeap ch;
    if (ws_copy_heap_open(img, ch)) state.SkipWithError("no copy heap");
    ws_copy_heap_close(ch);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  size_t bytes;
  double copy = copy_seconds(&bytes);
  double each = total / double(state.iterations());
  state.counters["vs_copy"] = each / copy;
  state.counters["MB/s"] = double(bytes) / each / 1e6;
  std::remove(bench_path);
}
BENCHMARK(BM_WsRead)->Unit(benchmark::kMillisecond)->Iterations(3);
