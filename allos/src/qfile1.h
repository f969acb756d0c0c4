// qfile1: the bytes of a component file on disk — the header and its file
// types, byte-order detection, the component index, the two free-space
// trees, component blocks with their checksum, the journal, and the one-byte
// locks through which processes share a file.
//
// Every routine here works on one open file (CFile) and raises the FILE
// errors with the component-file category's messages. The system functions
// (qfile2) decide what to do; this module does it to the bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "pocket.h"

// ---------------------------------------------------------------- file types

// Properties of a file type; `valid` false for codes that name no type.
struct CfType {
  bool valid;
  bool large;    // 64-bit addresses
  bool c;        // checksummed
  uint8_t j;     // journaling level 0-3
  bool b;        // transactions possible
};
CfType cf_type_props(uint8_t type);
// The type for these properties; 0 when no such type exists.
uint8_t cf_type_code(bool b, bool large, bool c, int j);

// The Fletcher-32 checksum of n bytes (n a multiple of 4), as stored.
uint32_t cf_checksum(const uint8_t* p, size_t n);

// ---------------------------------------------------------------- header

struct CfHeader {
  uint8_t type = 0;
  uint8_t depth = 0;          // levels of the component index
  bool journal_area = false;  // byte 5 bit 0
  uint32_t first = 1, next = 1;
  uint32_t acgen = 0;         // access-matrix generation
  uint64_t index_root = 0, access = 0, free_addr = 0, free_size = 0, limit = 0;
  uint32_t owner = 0;         // user number of the owner
  // Extended header.
  uint64_t journal = 0;       // address of a pending journal record
  uint32_t journal_sum = 0, journal_len = 0;
  int32_t marker = 0;         // update marker: -1 once changed, 0 when closed cleanly
  uint64_t created_s = 0, created_sub = 0, writer = 0, updated_s = 0, updated_sub = 0;
  uint64_t flags = 0;         // bit 0: component data compressed
};

// ---------------------------------------------------------------- open files

struct CFile {
  int fd = -1;
  std::string path;       // as opened
  bool swapped = false;   // written by a machine of the other byte order
  bool large = true;
  CfType props{};
  uint32_t aw = 8;        // address width in bytes
  uint32_t hlen = 72;     // header length
  uint32_t lock0 = 64;    // offset of the first lock byte
  CfHeader h;
  uint8_t raw[256] = {};  // the header image as read (unknown bytes kept)
  bool depth_at_4 = false;  // an old file's byte order: the depth is in byte 4
  bool readonly = false;
  bool old_format = false;  // type 2 or 6: read only
  bool writable = false;  // the descriptor is open for writing (exclusive locks need it)
  bool frozen = false;    // tied with the Frozen option: never written through this tie
  bool concurrent = false;  // tied with the Concurrent option
  bool exclusive = false; // tied exclusively: the header image stays current
  bool marked = false;    // this tie has set the update marker
  bool holding = false;   // byte 2 held by ⎕FHOLD
  int oplock = 0;         // while an operation runs: 1 shared, 2 exclusive
};

// Opens and recognises a component file (FILE NAME ERROR, FILE DAMAGED and
// the messages of recognition). The file is open but not locked.
void cf_open(CFile* f, const std::string& path, bool readonly);
// Creates a new file of this type, with exclusive creation (FILE NAME ERROR
// "File exists"). The header is written; no lock is taken. `ext_header`
// gives a file of a type without a journal or checksums the extended header
// all the same (for the flags that it holds).
void cf_create(CFile* f, const std::string& path, uint8_t type, uint32_t owner, uint64_t limit,
               bool ext_header = false);
void cf_close(CFile* f);

// The user number that writes and reads: set by qfile2 from the operating
// system's identity.
extern uint32_t cf_user;
// Whether reading a component of a checksummed file verifies its checksum.
extern bool cf_verify_checksums;

// ---------------------------------------------------------------- locks

enum CfLockByte { LOCK_TIE = 0, LOCK_OP = 1, LOCK_HOLD = 2, LOCK_SHARED = 3 };
// One try: true when granted. Lock failures other than "busy" raise FILE
// SYSTEM NOT AVAILABLE or LIMIT ERROR "Unable to lock file".
bool cf_try_lock(CFile* f, int byte, bool exclusive);
void cf_unlock(CFile* f, int byte);
// Whether a lock of this mode would be refused now, because of a lock that
// another open file description holds.
bool cf_lock_held_elsewhere(CFile* f, int byte, bool exclusive);
// Tries until granted, yielding between tries and checking for interrupts;
// TIMEOUT "Unable to lock file" once cf_lock_deadline_ms (a steady-clock
// time in milliseconds, 0 for none) has passed.
void cf_wait_lock(CFile* f, int byte, bool exclusive);
extern int64_t cf_lock_deadline_ms;
// Yields the processor once between lock tries; INTERRUPT when one is
// pending. How it yields (APL_FLOCK_YIELD): 0 gives up the processor and
// tries again at once; 1 (the default) sleeps for no time, and after every
// 64 refusals pauses for cf_lock_pause_ms; 2 pauses for cf_lock_pause_ms
// (APL_FLOCK_PAUSE, milliseconds, default 1) after every refusal.
void cf_lock_pause();
extern int cf_lock_yield;
extern uint32_t cf_lock_pause_ms;

// Takes the operation lock (exclusive to update), re-reads the header of a
// shared tie and replays a pending journal record. cf_end_op releases it.
void cf_begin_op(CFile* f, bool update);
void cf_end_op(CFile* f);
// Reads the header again (under the operation lock).
void cf_read_header(CFile* f);

// ---------------------------------------------------------------- components

// What the block of a component says about it.
struct CfBlockInfo {
  uint64_t addr = 0;
  uint64_t data_len = 0;     // bytes of data
  uint64_t block_len = 0;    // bytes allocated
  uint32_t user = 0;
  uint64_t time_s = 0, time_sub = 0;
  uint8_t format[4] = {};
  bool large = true;         // the sub-second part is in microseconds (else milliseconds)
};

// Address of component n's block; 0 when it has none. FILE DAMAGED "Damaged
// component tree" for an index that leads outside the file.
uint64_t cf_find(CFile* f, uint32_t n);
CfBlockInfo cf_block_info(CFile* f, uint64_t addr);
// Reads the array of the block at addr (checks length, checksum, format).
Pocket* cf_read_block(CFile* f, uint64_t addr);

// One update, built in memory and written as a whole: new blocks are
// written into free space, the metadata (index blocks, free-tree nodes,
// header) only after the data; a journaled file records first, in a journal
// record at the end of the file, the old bytes of everything the update
// overwrites, so that an update cut short is undone by the next operation.
struct CfUpdate {
  CFile* f;
  CfHeader h;                                      // the header as it will stand
  std::map<uint64_t, std::vector<uint8_t>> meta;   // metadata writes by address
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> data;   // block writes
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> undo;   // old bytes
  uint64_t old_end = 0, end = 0;                   // file length before and during
  explicit CfUpdate(CFile* file);
};

// Writes the array as a new block and returns its address (allocated
// within the update). The caller links it. The block records this user and
// the time now, or, given `stamp` (another block's), that block's writer
// and time.
uint64_t cf_put_array(CfUpdate* u, Pocket* a, uint32_t comp, const CfBlockInfo* stamp = nullptr);
// Copies the block at addr of another file of the same layout (span,
// checksums, compression, byte order) as a new block for component comp,
// its writer and time kept; returns its address within the update.
uint64_t cf_copy_block(CfUpdate* u, CFile* from, uint64_t addr, uint32_t comp);
// Sets component n's index entry (0 removes it; index blocks that become
// empty are freed), growing the index as needed. The index is keyed by the
// offset n - first, so first must be set before the entries are.
void cf_set_entry(CfUpdate* u, uint32_t n, uint64_t addr);
uint64_t cf_entry(CfUpdate* u, uint32_t n);
// Raises the first component number to `first` (at most next): components
// from it on keep their blocks under their new offsets, those below leave
// the index (their blocks are the caller's to free). The index blocks are
// written again in place; those no longer needed are freed.
void cf_rekey(CfUpdate* u, uint32_t first);
// Frees the block at addr, whose length is read from its header.
void cf_free_component(CfUpdate* u, uint64_t addr);
void cf_free(CfUpdate* u, uint64_t addr, uint64_t len);
// Writes everything, journaled when the file is.
void cf_commit(CfUpdate* u);
// Tests stop a journaled commit part way, as a killed process would: 1 after
// the record and its address are written, 2 after the data, 3 after the
// metadata. The commit throws CfStopped there.
struct CfStopped {};
extern int cf_stop_at;

// ---------------------------------------------------------------- checking

// The file-level conditions and damaged components that a check finds.
// Conditions k (⎕FCHK reports -(k+1)): 0 an update's journal record is
// pending; 1 an index entry out of range (a bad address, or a component
// number outside first..next-1); 2 a component's checksum does not match;
// 3 the free trees are damaged or space is unaccounted for; 4 blocks overlap
// or are reached twice; 5 the file's size changed during the check; 6 the
// index depth does not fit the component numbers; 7 the span of component
// numbers is more than the file can hold (or next is below first).
struct CfCheck {
  std::vector<int> conditions;       // codes k: reported as -(k+1)
  std::vector<uint32_t> damaged;     // component numbers
  std::vector<std::array<uint64_t, 4>> map;   // (address, length, kind, component)
};
CfCheck cf_scan(CFile* f, bool want_map);
// Rebuilds the free trees from the blocks that the index and header reach,
// and drops index entries that lead outside the file or to damaged blocks,
// and those whose blocks share bytes with a block kept (the scan reports
// them as damaged), so that no two blocks of the repaired file overlap.
void cf_repair(CFile* f);
// Rebuilds the index and free trees from the blocks whose checksums match
// (DOMAIN ERROR "File not checksummed" for a file without checksums).
void cf_rebuild(CFile* f);
// Moves every block down into the lowest free space and truncates the file.
void cf_compact(CFile* f);
uint64_t cf_file_size(CFile* f);
