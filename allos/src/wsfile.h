// wsfile: workspace files. Saving the heap as an image, reading an image
// back (into the active workspace or beside it, for copying), the name
// search along WSPATH and WSEXT, and the outcome messages.
//
// A file is a 40-byte header, the 576-byte root record, the heap image from
// its base to its top (compacted first), the end word 0, one 32-byte section
// header per APL thread (the state indicator lives in the heap, so each
// thread's stack section is empty) and a check section: a section header
// numbered 51 followed by a 64-bit hash of every byte before it.
//
// The reader trusts nothing in a file: it reads the whole image into host
// memory, checks the hash, then checks that the blocks tile the image, that
// every type word, rank and count is in range, that every walker stays
// inside its block and that every pocket pointer names the start of a pocket
// in the image, and it recounts the references. Only then does the image
// replace the active workspace (or go into the copy heap) and get relocated.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "pocket.h"

// ---------------------------------------------------------------- outcomes

// Result codes: 0 success, else −(471 + entry); message id = −code.
constexpr int WS_MSG_BASE = 471;
enum WsEntry : int {
  WSE_THREADS = 6,
  WSE_MAPPED_FILES = 7,
  WSE_SAVE_OVER_NON_WS = 13,
  WSE_OVERWRITE_NON_WS = 14,
  WSE_CANT_CREATE = 15,
  WSE_FILE_LIMIT = 16,
  WSE_WRITE_FAILED = 17,
  WSE_NOT_FOUND = 18,
  WSE_NOT_A_WS = 19,
  WSE_TOO_LARGE = 20,
  WSE_RESOURCES = 22,
  WSE_LATER_VERSION = 23,
  WSE_CONFERENCE = 24,
  WSE_ARCHITECTURE = 26,
  WSE_CANNOT_LOAD = 37,
  WSE_NAMES_NOT_FOUND = 38,
  WSE_NOT_COPIED = 39,
  WSE_TOO_OLD = 40,
};
inline int ws_code(int entry) { return -(WS_MSG_BASE + entry); }
inline int ws_entry(int code) { return -code - WS_MSG_BASE; }
// The text of a result code's table entry.
const char* ws_message(int code);

// ---------------------------------------------------------------- the file layout

constexpr uint8_t WS_ID_BYTE = 0xAA;
constexpr uint8_t WS_KIND_DUMP = 0, WS_KIND_WS = 3, WS_KIND_EXTERNAL = 4, WS_KIND_SESSION = 7;
constexpr uint16_t WS_VERSION = 0x0F02;
constexpr uint32_t WS_HEADER_BYTES = 40;
constexpr uint32_t WS_ROOT_BYTES = 576;
constexpr uint32_t WS_SECTION_TAG = 0x01080102;
constexpr uint16_t WS_SECTION_STACK = 48;
constexpr uint16_t WS_SECTION_CHECK = 51;
constexpr uint32_t WS_SECTION_BYTES = 32;
// Room the loaded image must leave in the workspace region.
constexpr uint32_t WS_LOAD_RESERVE = 22528;

// Writes the 40-byte header for an image of `image_bytes` (top − base + 4).
void ws_header(uint8_t out[WS_HEADER_BYTES], uint8_t kind, Addr base, uint64_t image_bytes, uint32_t w32,
               uint32_t w36);
// The 32-byte section header.
void ws_section_header(uint8_t out[WS_SECTION_BYTES], uint16_t number, uint16_t id, uint64_t root_bytes,
                       uint64_t bytes, uint64_t base);
// The hash of the check section, continued over one more piece.
uint64_t ws_hash(const void* data, size_t n, uint64_t h);
constexpr uint64_t WS_HASH_SEED = 0x7645'6C6D'6F72'5753ull;

// ---------------------------------------------------------------- saving

// Saves the active workspace to path (the name already searched and
// completed) as kind 3. The file is written under a temporary name in the
// same directory, synced and renamed over the target, so that a failed save
// leaves the old file as it was. 0 or a negative result code.
int ws_save(const std::string& path);

// ---------------------------------------------------------------- reading

struct Source;
struct WsImage {
  std::unique_ptr<uint8_t[]> data;   // for copying: root record, then the image (end word included), then slack
  std::shared_ptr<Source> body;      // for loading: the file, read up to the end of its header
  uint8_t header[WS_HEADER_BYTES] = {};
  uint64_t image_bytes = 0;          // top − base + 4
  Addr old_base = 0;
  uint8_t kind = 0;
  std::time_t saved = 0;             // the file's modification time
};

// What the image is read for: kind 3 loads into the main heap or the copy
// heap, kind 7 into the copy heap, kind 0 (a dump) into the copy heap only.
enum WsTarget { WT_MAIN, WT_COPY };

// Reads and checks a file for loading or copying. For copying (WT_COPY) the
// whole file is read into img.data and checked; for loading (WT_MAIN) only
// its header is, and the file stays open in img.body for ws_install, which
// reads the rest straight into the heap. 0 or a negative result code; errno
// is kept for a file that cannot be opened (WSE_NOT_FOUND then).
int ws_read(const std::string& path, WsTarget target, WsImage& img);
// The same over bytes in memory (tests and the fuzzer); for WT_MAIN the bytes
// must stay until ws_install has run.
int ws_read_bytes(const uint8_t* bytes, size_t n, WsTarget target, WsImage& img);

// Replaces the active workspace with the workspace of a file that ws_read
// opened for loading: its root record and image are read into the heap where
// they will lie and checked there (hash, structure, kinds), relocated, a
// state indicator that a running statement left behind is cut back to its
// last suspension, and the integrity check runs. Must be called with no
// local roots alive (at the session's top level). 0, or a negative result
// code with the workspace left clear: ws_code(WSE_NOT_A_WS) for a file that
// fails the checks, ws_code(WSE_RESOURCES) when the host gives no memory,
// ws_code(WSE_CANNOT_LOAD) when its state indicator cannot be run.
int ws_install(WsImage& img);

// The executor's check of the state indicator that a loaded workspace
// brought (set when the executor registers): every frame one that it makes,
// with its positions, line numbers and phases where it can go on from them.
// ws_install refuses the workspace when it fails.
extern bool (*ws_si_check)();
// A token string in the heap and its name list read as the loader reads
// them: every token whole, every index inside the name list, every link
// inside the string. boundary[i] is set where a token starts (and at the
// end); *length is the number of token bytes.
bool ws_token_string_check(Pocket* tokstr, Pocket* names, std::vector<bool>* boundary, uint32_t* length);

// The copy heap: the image placed and relocated in a region of its own, its
// root record at the region's start. Pockets there never move while it
// exists; nothing in the main heap may point into it.
struct CopyHeap {
  Addr region = 0;
  uint64_t bytes = 0;
  Addr root = 0;           // the root record (576 bytes)
  Addr base = 0, top = 0;
};
// 0 or ws_code(WSE_RESOURCES).
int ws_copy_heap_open(WsImage& img, CopyHeap& ch);
void ws_copy_heap_close(CopyHeap& ch);
inline Addr copy_root_slot(const CopyHeap& ch, int i) { return reinterpret_cast<Addr*>(pk(ch.root))[3 + i]; }

// ---------------------------------------------------------------- names

// The workspace file of a name: WSEXT's extensions (".vws:" by default, the
// empty one meaning the name as given) tried in order, in each directory of
// WSPATH ("." by default, ":"-separated) unless the name holds a "/" (then
// as it stands). Directories are not taken. Empty when nothing is found.
std::string ws_find(const std::string& name);
// The name with WSEXT's first extension added when it has none.
std::string ws_with_extension(const std::string& name);
// Every existing match along the search path (for )DROP).
std::vector<std::string> ws_find_all(const std::string& name);

// The time as the commands show it: "Sun Dec 13 14:25:03 2026".
std::string ws_time_text(std::time_t t);
