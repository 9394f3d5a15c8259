// A singly linked list of untyped, non-null items.
//
// The list takes its memory from an allocator table chosen by its creator and
// never copies its items; when a node is removed the list's `free_data`
// callback (if any) is called on the node's item.
//
// Thread model: no locking; the caller serialises all access to a list.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "osi/allocator.h"

struct list_t;
typedef struct list_t list_t;
struct list_node_t;
typedef struct list_node_t list_node_t;

// Called on an item when its node is removed.
typedef void (*list_free_cb)(void* data);

// A new empty list whose nodes come from `allocator` (copied; both functions
// must be set), owned by the caller (release with list_free). `callback` may
// be null. Returns null when the allocator fails.
list_t* list_new(list_free_cb callback, const allocator_t* allocator);

// Removes every node (calling the list's callback on each item) and releases
// the list. Null does nothing.
void list_free(list_t* list);

// The number of items in the list.
size_t list_length(const list_t* list);

// Adds `data` (not null) at the tail. Returns false, changing nothing, when
// the allocator fails.
bool list_append(list_t* list, void* data);

// Removes the first node whose item is `data` (compared by identity, not
// null). Returns false, changing nothing, when the list holds no such item.
bool list_remove(list_t* list, void* data);

// The first node, or null when the list is empty.
list_node_t* list_begin(const list_t* list);

// The position after the last node: always null.
list_node_t* list_end(const list_t* list);

// The node after `node`, or list_end at the tail.
list_node_t* list_next(const list_node_t* node);

// The item held by `node`, still owned by the list's creator.
void* list_node(const list_node_t* node);
