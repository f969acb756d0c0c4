/*
 * Reserves one PROT_NONE mapping as the arena and hands out page-aligned regions of it, tracked in
 * an ordered map from start address to size. A region goes at a preferred address when that range
 * is free, or else at the first gap that fits. Commit and decommit only change the host mapping
 * inside the arena and do not touch the region map.
 */
#include "vmem.h"

#include <sys/mman.h>

#include <cerrno>
#include <map>

char* arena_base = nullptr;
uint64_t arena_size = 0;

// Reserved regions of the arena: start -> size. The system area is the first.
static std::map<Addr, uint64_t> regions;

bool vmem_init() {
  if (arena_base) return true;
  // Ask for the whole 32-bit address space; a host with a tight address-space
  // limit gets a smaller arena and smaller workspaces.
  for (uint64_t size = 1ull << 32; size >= (64ull << 20); size >>= 1) {
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      arena_base = static_cast<char*>(p);
      arena_size = size;
      // The region at 0 covers page 0 and the system area, so no other region can start below
      // their end; only the system area's first four pages are committed here.
      regions[0] = SYSTEM_AREA + SYSTEM_AREA_BYTES;  // page 0 and the system area
      return vmem_commit(SYSTEM_AREA, VM_PAGE * 4);
    }
  }
  return false;
}

static uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

Addr vmem_reserve(uint64_t bytes, Addr preferred) {
  if (!arena_base || bytes == 0) return 0;
  bytes = round_up(bytes, VM_PAGE);
  // A range fits when it ends inside the arena, the next region starts at or after its end and the
  // previous region ends at or before its start.
  auto fits = [&](uint64_t start) {
    if (start + bytes > arena_size) return false;
    auto next = regions.lower_bound(static_cast<Addr>(start));
    if (next != regions.end() && next->first < start + bytes) return false;
    if (next != regions.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second > start) return false;
    }
    return true;
  };
  if (preferred) {
    if (preferred % VM_PAGE || !fits(preferred)) return 0;
    regions[preferred] = bytes;
    return preferred;
  }
  uint64_t start = VM_PAGE;
  for (auto& [a, size] : regions) {
    // First fit: each region starting before start+bytes pushes start past its end, until a gap
    // wide enough appears.
    if (a >= start + bytes) break;
    start = round_up(uint64_t(a) + size, VM_PAGE);
  }
  if (!fits(start)) return 0;
  regions[static_cast<Addr>(start)] = bytes;
  return static_cast<Addr>(start);
}

void vmem_unreserve(Addr a) {
  auto it = regions.find(a);
  // Address 0, the system area, is never released.
  if (it == regions.end() || a == 0) return;
  vmem_decommit(a, it->second);
  regions.erase(it);
}

bool vmem_commit(Addr a, uint64_t bytes) {
  // Rounds outward to whole pages, so any page the range touches becomes writable.
  uint64_t lo = a / VM_PAGE * VM_PAGE, hi = round_up(uint64_t(a) + bytes, VM_PAGE);
  if (hi > arena_size) return false;
  return mprotect(arena_base + lo, hi - lo, PROT_READ | PROT_WRITE) == 0;
}

void vmem_decommit(Addr a, uint64_t bytes) {
  // Rounds inward, so partly covered pages stay committed: a=100, bytes=8000 gives lo=4096,
  // hi=4096, and nothing is released.
  uint64_t lo = round_up(a, VM_PAGE), hi = (uint64_t(a) + bytes) / VM_PAGE * VM_PAGE;
  if (hi <= lo) return;
  // Fresh anonymous pages: the old contents go back to the host.
  mmap(arena_base + lo, hi - lo, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

uint64_t vmem_largest_free() {
  uint64_t best = 0, start = 0;
  for (auto& [a, size] : regions) {
    // Gaps lie between one region's end and the next one's start, plus the tail after the last
    // region.
    if (a > start && a - start > best) best = a - start;
    start = uint64_t(a) + size;
  }
  if (arena_size > start && arena_size - start > best) best = arena_size - start;
  return best;
}
