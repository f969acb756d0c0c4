// vmem: the arena. One reservation of up to 4 GiB of address space holds every
// heap of the interpreter, so that a pocket pointer is a 32-bit address inside
// it. An address becomes a host pointer by adding the arena's base (see
// pocket.h: pk and addr_of are the only places that convert).
//
// Address 0 to 511 never hold a pocket (slot values below 512 are tags). The
// arena's first pages form the system area: the root record, the temporary
// slots and the compactor's scratch slots live there, so that every slot the
// compactor threads has a 32-bit address.
#pragma once
#include <cstdint>
#include <cstddef>

using Addr = uint32_t;

extern char* arena_base;          // host address of arena address 0
extern uint64_t arena_size;       // bytes of address space reserved

constexpr Addr VM_PAGE = 4096;
constexpr Addr SYSTEM_AREA = VM_PAGE;            // start of the system area
constexpr uint64_t SYSTEM_AREA_BYTES = 16u << 20;  // its size, committed on demand

// Reserves the arena (idempotent). False when the host gives no address space.
bool vmem_init();

// Reserves `bytes` of the arena for a region, page aligned. With `preferred`
// non-zero the region must start exactly there. Returns 0 when no room.
Addr vmem_reserve(uint64_t bytes, Addr preferred);
void vmem_unreserve(Addr a);

// Makes [a, a+bytes) readable and writable, or gives it back to the host
// (its contents are lost; the addresses stay reserved).
bool vmem_commit(Addr a, uint64_t bytes);
void vmem_decommit(Addr a, uint64_t bytes);

// Largest free run of the arena, for messages about reduced regions.
uint64_t vmem_largest_free();
