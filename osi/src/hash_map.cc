#include "osi/hash_map.h"

#include <stdint.h>

#include "osi/list.h"
#include "platform/log.h"

struct hash_map_t;

// One entry per key: the item of a bucket list.
typedef struct hash_map_entry_t {
  const void* key;
  void* data;
  const hash_map_t* hash_map;
  // Set on an entry that is being replaced when the new entry keeps the same
  // key or value pointer, so that releasing the old entry leaves it alone.
  bool keep_key;
  bool keep_data;
} hash_map_entry_t;

struct hash_map_t {
  list_t** buckets;
  size_t bucket_count;
  size_t entry_count;
  hash_index_fn hash;
  key_free_fn free_key;
  data_free_fn free_value;
  allocator_t allocator;
  key_equality_fn keys_equal;
};

static void bucket_free_(void* data);
static hash_map_entry_t* find_bucket_entry_(const hash_map_t* hash_map,
                                            list_t* bucket, const void* key);

static size_t bucket_index_(const hash_map_t* hash_map, const void* key) {
  return hash_map->hash(key) % hash_map->bucket_count;
}

hash_map_t* hash_map_new(size_t num_bucket, hash_index_fn hash_fn,
                         key_free_fn key_fn, data_free_fn data_fn,
                         key_equality_fn equality_fn,
                         const allocator_t* zeroed_allocator) {
  platform_assert(num_bucket > 0);
  platform_assert(hash_fn != NULL);
  platform_assert(equality_fn != NULL);
  platform_assert(zeroed_allocator != NULL);
  platform_assert(zeroed_allocator->alloc != NULL &&
                  zeroed_allocator->free != NULL);

  hash_map_t* hash_map =
      static_cast<hash_map_t*>(zeroed_allocator->alloc(sizeof(hash_map_t)));
  if (!hash_map) return NULL;

  // A bucket pointer stays null until the first entry lands in its bucket;
  // the zero-filled array starts them all null.
  if (num_bucket > SIZE_MAX / sizeof(list_t*)) {
    zeroed_allocator->free(hash_map);
    return NULL;
  }
  hash_map->buckets = static_cast<list_t**>(
      zeroed_allocator->alloc(sizeof(list_t*) * num_bucket));
  if (!hash_map->buckets) {
    zeroed_allocator->free(hash_map);
    return NULL;
  }

  hash_map->bucket_count = num_bucket;
  hash_map->entry_count = 0;
  hash_map->hash = hash_fn;
  hash_map->free_key = key_fn;
  hash_map->free_value = data_fn;
  hash_map->allocator = *zeroed_allocator;
  hash_map->keys_equal = equality_fn;
  return hash_map;
}

void hash_map_free(hash_map_t* hash_map) {
  if (!hash_map) return;

  for (size_t i = 0; i < hash_map->bucket_count; ++i) {
    list_free(hash_map->buckets[i]);
    hash_map->buckets[i] = NULL;
  }
  hash_map->entry_count = 0;
  free_fn release = hash_map->allocator.free;
  release(hash_map->buckets);
  release(hash_map);
}

size_t hash_map_size(const hash_map_t* hash_map) {
  platform_assert(hash_map != NULL);
  return hash_map->entry_count;
}

bool hash_map_set(hash_map_t* hash_map, const void* key, void* data) {
  platform_assert(hash_map != NULL);
  platform_assert(data != NULL);

  size_t index = bucket_index_(hash_map, key);
  if (hash_map->buckets[index] == NULL) {
    hash_map->buckets[index] = list_new(bucket_free_, &hash_map->allocator);
    if (hash_map->buckets[index] == NULL) return false;
  }
  list_t* bucket = hash_map->buckets[index];

  hash_map_entry_t* old_entry = find_bucket_entry_(hash_map, bucket, key);

  // The new entry is fully in the bucket before the old one goes, so that a
  // failed allocation leaves the map (and its entry count) as it was.
  hash_map_entry_t* entry = static_cast<hash_map_entry_t*>(
      hash_map->allocator.alloc(sizeof(hash_map_entry_t)));
  if (entry == NULL) return false;
  entry->key = key;
  entry->data = data;
  entry->hash_map = hash_map;
  entry->keep_key = false;
  entry->keep_data = false;

  if (!list_append(bucket, entry)) {
    hash_map->allocator.free(entry);
    return false;
  }

  if (old_entry) {
    // A replaced key moves to the end of its bucket; the count is unchanged.
    // Pointers that the new entry keeps must survive the old entry's release.
    old_entry->keep_key = old_entry->key == key || old_entry->key == data;
    old_entry->keep_data = old_entry->data == data || old_entry->data == key;
    bool rc = list_remove(bucket, old_entry);
    platform_assert(rc == true);
  } else {
    ++hash_map->entry_count;
  }
  return true;
}

void* hash_map_get(const hash_map_t* hash_map, const void* key) {
  platform_assert(hash_map != NULL);

  list_t* bucket = hash_map->buckets[bucket_index_(hash_map, key)];
  hash_map_entry_t* entry = find_bucket_entry_(hash_map, bucket, key);
  return entry ? entry->data : NULL;
}

bool hash_map_erase(hash_map_t* hash_map, const void* key) {
  platform_assert(hash_map != NULL);

  list_t* bucket = hash_map->buckets[bucket_index_(hash_map, key)];
  hash_map_entry_t* entry = find_bucket_entry_(hash_map, bucket, key);
  if (entry == NULL) return false;

  --hash_map->entry_count;
  return list_remove(bucket, entry);
}

// The bucket lists' release function: releases an entry's key and value
// through the map's callbacks, then the entry itself.
static void bucket_free_(void* data) {
  platform_assert(data != NULL);

  hash_map_entry_t* entry = static_cast<hash_map_entry_t*>(data);
  const hash_map_t* hash_map = entry->hash_map;
  if (hash_map->free_key && !entry->keep_key)
    hash_map->free_key(const_cast<void*>(entry->key));
  if (hash_map->free_value && !entry->keep_data)
    hash_map->free_value(entry->data);
  hash_map->allocator.free(entry);
}

// The first entry of `bucket` whose key equals `key`, or null. A bucket
// without a list holds nothing.
static hash_map_entry_t* find_bucket_entry_(const hash_map_t* hash_map,
                                            list_t* bucket, const void* key) {
  if (bucket == NULL) return NULL;

  for (const list_node_t* node = list_begin(bucket); node != list_end(bucket);
       node = list_next(node)) {
    hash_map_entry_t* entry = static_cast<hash_map_entry_t*>(list_node(node));
    if (hash_map->keys_equal(entry->key, key)) return entry;
  }
  return NULL;
}
