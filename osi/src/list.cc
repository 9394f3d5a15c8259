/*
 * Keeps non-null item pointers in a singly linked list with a tail pointer, so an append takes
 * constant time while a removal searches from the head. The list copies its allocator at creation
 * and takes the memory for itself and its nodes through it. Removal and whole-list release both
 * unlink a node first, then hand it to one helper that runs the optional callback, frees the node
 * and lowers the length. Nothing here locks, so threads sharing a list must serialise their calls.
 */
#include "osi/list.h"

#include "platform/log.h"

struct list_node_t {
  struct list_node_t* next;
  void* data;
};

struct list_t {
  list_node_t* head;
  list_node_t* tail;
  size_t length;
  list_free_cb free_data;
  allocator_t allocator;
};

static void list_free_node_(list_t* list, list_node_t* node);

list_t* list_new(list_free_cb callback, const allocator_t* allocator) {
  platform_assert(allocator != NULL);
  platform_assert(allocator->alloc != NULL && allocator->free != NULL);

  list_t* list = static_cast<list_t*>(allocator->alloc(sizeof(list_t)));
  if (!list) return NULL;

  // Set every field, whether or not the allocator zero-fills.
  list->head = NULL;
  list->tail = NULL;
  list->length = 0;
  list->free_data = callback;
  list->allocator = *allocator;
  return list;
}

void list_free(list_t* list) {
  if (!list) return;

  while (list->head) {
    list_node_t* node = list->head;
    list->head = node->next;
    // The head has already moved on, because the node's link cannot be read once the helper has
    // freed it.
    list_free_node_(list, node);
  }
  list->tail = NULL;
  free_fn release = list->allocator.free;
  release(list);
}

size_t list_length(const list_t* list) {
  platform_assert(list != NULL);
  return list->length;
}

bool list_append(list_t* list, void* data) {
  platform_assert(list != NULL);
  platform_assert(data != NULL);

  list_node_t* node =
      static_cast<list_node_t*>(list->allocator.alloc(sizeof(list_node_t)));
  if (!node) return false;

  node->next = NULL;
  node->data = data;
  // A null tail marks the empty list, so every removal must keep the tail exact.
  if (list->tail == NULL) {
    list->head = node;
  } else {
    list->tail->next = node;
  }
  list->tail = node;
  ++list->length;
  return true;
}

bool list_remove(list_t* list, void* data) {
  platform_assert(list != NULL);
  platform_assert(data != NULL);

  if (list->length == 0) return false;

  if (list->head->data == data) {
    list_node_t* node = list->head;
    list->head = node->next;
    // When the only node goes, the new head is null and so is the tail; a stale tail would make
    // the next append write into freed memory.
    if (list->tail == node) list->tail = list->head;
    list_free_node_(list, node);
    return true;
  }

  // The head was compared above, so the search starts at the second node. It stops at the first
  // match: removing 4 from 4, 1, 4 leaves 1, 4.
  for (list_node_t *prev = list->head, *node = list->head->next; node;
       prev = node, node = node->next) {
    if (node->data == data) {
      prev->next = node->next;
      if (list->tail == node) list->tail = prev;
      list_free_node_(list, node);
      return true;
    }
  }
  return false;
}

list_node_t* list_begin(const list_t* list) {
  platform_assert(list != NULL);
  return list->head;
}

list_node_t* list_end(const list_t* list) {
  platform_assert(list != NULL);
  return NULL;
}

list_node_t* list_next(const list_node_t* node) {
  platform_assert(node != NULL);
  return node->next;
}

void* list_node(const list_node_t* node) {
  platform_assert(node != NULL);
  return node->data;
}

// Calls the list's callback on the node's item, releases the node and counts
// it out. The caller has already unlinked it.
static void list_free_node_(list_t* list, list_node_t* node) {
  platform_assert(node != NULL);

  if (list->free_data) list->free_data(node->data);
  list->allocator.free(node);
  --list->length;
}
