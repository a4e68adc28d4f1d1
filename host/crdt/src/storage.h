#pragma once

// The file format.
//
//   header  "KAVUDOC" + u8 format version
//   chunk*  u8 type, u32le payload size, u32le CRC-32 of (type, size, payload), payload
//
// A changes chunk holds a run of the change log in columns (change metadata,
// then one column per operation field), compressed with zstd. A file is one
// chunk with the whole log, followed by chunks appended by incremental saves.
// Changes are numbered by their position in the file; a dependency is written
// as the distance back to it.
//
// From version 2 a file written whole starts with a state chunk: the
// materialised state after the whole log (read one object at a time when
// first asked for), with the metadata of every change of the log (actor,
// sequence, op numbers, time, dependencies) and the heads. The changes
// chunk with that log follows it, compressed against the state chunk's body
// (most of its strings and texts are there already); loading keeps it as it
// is until the history is needed (sync, a full save, a rollback).

#include <cstdint>
#include <span>
#include <string_view>

namespace crdt {

inline constexpr std::string_view kFileMagic = "KAVUDOC";
inline constexpr uint8_t kFormatVersion = 2;
inline constexpr size_t kHeaderSize = 8;

enum class HeaderCheck { Ours, Torn, Foreign, Newer };
// Classifies the first bytes of a file.
HeaderCheck check_header(std::span<const uint8_t> bytes);

} // namespace crdt
