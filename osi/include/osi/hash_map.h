// A chained hash map with untyped keys and values.
//
// Each bucket is a list (list.h) created the first time an entry lands in it
// and kept, even when empty, until the map is released. The map never copies
// keys or values; when an entry is released (erased, replaced or dropped by
// hash_map_free) the map's `free_key` and `free_value` callbacks, when set,
// are called on its key and value. All memory comes from the allocator table
// chosen by the creator, which must hand out zero-filled blocks.
//
// Thread model: no locking; the caller serialises all access to a map.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "osi/allocator.h"

struct hash_map_t;
typedef struct hash_map_t hash_map_t;

typedef size_t hash_index_t;

// Hash of a key; the bucket is the hash modulo the bucket count.
typedef hash_index_t (*hash_index_fn)(const void* key);
// Whether a stored key (first) matches a probe key (second).
typedef bool (*key_equality_fn)(const void* stored, const void* probe);
// Called on a key or value when its entry is released.
typedef void (*key_free_fn)(void* key);
typedef void (*data_free_fn)(void* data);

// A new empty map with `num_bucket` (> 0) buckets, owned by the caller
// (release with hash_map_free). `hash_fn` and `equality_fn` are required;
// `key_fn` and `data_fn` may be null. `zeroed_allocator` (copied) must return
// zero-filled blocks. Returns null when the allocator fails.
hash_map_t* hash_map_new(size_t num_bucket, hash_index_fn hash_fn,
                         key_free_fn key_fn, data_free_fn data_fn,
                         key_equality_fn equality_fn,
                         const allocator_t* zeroed_allocator);

// Releases every entry (through the key and value callbacks), the buckets and
// the map. Null does nothing.
void hash_map_free(hash_map_t* hash_map);

// The number of keys held.
size_t hash_map_size(const hash_map_t* hash_map);

// Stores `data` (not null) under `key`. An entry already held under an equal
// key is replaced and released, except that a key or value pointer which the
// new entry keeps is not handed to the release callbacks. Returns false when
// memory ran out; the map then holds exactly what it held before.
bool hash_map_set(hash_map_t* hash_map, const void* key, void* data);

// The value stored under `key`, or null.
void* hash_map_get(const hash_map_t* hash_map, const void* key);

// Removes and releases the entry stored under `key`. Returns whether there
// was one; it is not an error if `key` is absent.
bool hash_map_erase(hash_map_t* hash_map, const void* key);
