// Printers that render the on-disk records in a fixed, human-readable layout.
//
// They are used by the dump control commands, by the B+tree when a header
// does not fit its inode, and from a debugger.  Every line format is fixed;
// the value columns are aligned by the spaces inside the formats.
//
// The records may come from a damaged device: the printers never read beyond
// the record they are given (strings are bounded by their fields, node
// contents by the node size), whatever its counts say.
//
// Output goes through the dump printer, by default the core's own print
// (kel_vprint).  The printer is process-wide and not guarded by a lock: set
// it before dumping, from one thread (tests capture the output this way).
#pragma once

#include "core/kel.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class Volume;

typedef int (*dump_print_func)(const char* format, va_list args);

// Installs `printer` (null restores the default) and answers the previous one.
dump_print_func set_dump_printer(dump_print_func printer);

// The four bytes of `value`, most significant first, with every byte below 32
// or above 128 shown as '.'.  The result lives in a static buffer that the
// next call overwrites.
const char* get_tupel(uint32_t value);

void dump_block_run(const char* prefix, const block_run& run);
void dump_super_block(const disk_super_block* superBlock);
void dump_data_stream(const data_stream* stream);
void dump_inode(const kel_inode* inode);
void dump_bplustree_header(const bplustree_header* header);

// The node's head; with a header also its keys (typed by the header's
// data_type) and values; with a volume also each value as (group, start).
// `node` must point to at least min(header->node_size, 1024) readable bytes.
void dump_bplustree_node(const bplustree_node* node, const bplustree_header* header = nullptr,
	Volume* volume = nullptr);
// The same with the volume's allocation group shift given directly; a
// negative shift leaves the (group, start) column out.
void dump_bplustree_node(const bplustree_node* node, const bplustree_header* header,
	int32_t agShift);

// Hex dump, 16 bytes a line.
void dump_block(const void* buffer, size_t size);
