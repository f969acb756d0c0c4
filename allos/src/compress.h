// compress: the compression services 219⌶ and 2194⌶ (LZ4 block, zlib and
// gzip streams) with their 8-byte header, and serialisation 220⌶.
//
// Compressed data is a vector of int8. The header is: byte 0 its length (8),
// byte 1 the mark 201, byte 2 the library (1 LZ4, 2 zlib, 3 gzip), byte 3 1
// when the data is a serialised array, bytes 4-7 the uncompressed length,
// most significant byte first. Bytes read from APL may be given as ¯128 … 255
// and are taken modulo 256.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pocket.h"

// The libraries.
enum CompressLibrary : int { LIB_LZ4 = 1, LIB_ZLIB = 2, LIB_GZIP = 3 };

// The most bytes that compressing n bytes can give; LIMIT ERROR when the
// library cannot take that many.
size_t compress_bound(int library, size_t n);
// Compresses n bytes into out (cap bytes, at least the bound) with the
// library (level -1: the library's default); the bytes written.
size_t compress_into(int library, int level, const uint8_t* in, size_t n, uint8_t* out, size_t cap);

// Decompresses exactly `length` bytes into out; DOMAIN ERROR "Invalid
// compressed data" when the data does not give exactly that many.
void decompress_exact(int library, const uint8_t* in, size_t n, uint8_t* out, size_t length);

// Decompresses data of unknown length (at most `limit` bytes).
std::vector<uint8_t> decompress_any(int library, const uint8_t* in, size_t n, size_t limit);

// The services: [library level] (219⌶) data and (2194⌶).
Pocket* compress_219(Pocket* a, Pocket* w);
Pocket* compress_2194(Pocket* a, Pocket* w);

// [flag] (220⌶) array or bytes: serialising (1) and deserialising (0)
// through the externalised form, behind the two bytes 223 148.
Pocket* serialise_220(Pocket* a, Pocket* w);

// Installs 219⌶, 2194⌶ and 220⌶.
void compress_register();
