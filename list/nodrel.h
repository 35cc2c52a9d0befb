/*
 * nodrel: singly linked lists of untyped pointers.
 *
 * A list is reached through its head element, made by list_create; the
 * elements that carry data follow it. The library keeps no other state: a
 * list is whatever chain is reachable from the element passed in as `head`.
 *
 * Ownership: the caller owns every element and every piece of data. The
 * library never reads or releases the memory behind `content`; equality and
 * release go through functions the caller passes in. Each element is one
 * malloc block of exactly sizeof(Element), so data_free (which calls free)
 * releases elements.
 *
 * No function tests its element arguments for null: pass an element.
 * Usable from C (C11) and C++; the library needs only the C library.
 */
#ifndef NODREL_H
#define NODREL_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Element {
    void *content;        /* the caller's data; null in a head made by list_create */
    struct Element *next; /* the following element; null at the end of the chain */
} Element;

/* A new head element, content and next null. Null when memory can't be had. */
Element *list_create(void);

/* True when head has no following element. */
bool list_empty(Element *head);

/* The number of elements after head (head itself is not counted). */
uint32_t list_count(Element *head);

/* The element after head, or null. Changes nothing; walk a chain with
 * `for (Element *e = list_move(head); e; e = list_move(e))`. */
Element *list_move(Element *head);

/* Links a new element holding data right after head and returns it; it takes
 * head's old follower as its own. Null, with the chain unchanged, when memory
 * can't be had. */
Element *list_insert_after(Element *head, void *data);

/* Returns a new element holding data whose next is head, for the caller to
 * take as the new front. Neither head nor any other element is read or
 * changed. Null when memory can't be had. */
Element *list_insert_before(Element *head, void *data);

/* The ready-made comparison: 1 when a and b are the same address, else 0.
 * Never reads the memory behind them. */
int compare(void *a, void *b);

/* The first element, head included, for which compare(its content, data) is
 * non-zero; null when none is. Elements are tested in chain order, each once. */
Element *list_search(Element *head, void *data, int (*compare)(void *, void *));

/* Finds the first element, head included, whose content compares equal to
 * data, as list_search does, and returns it:
 *  - when head has no follower, returns null without calling compare;
 *  - a matching head is returned and stays where it is (it can't be unlinked);
 *  - any other match is unlinked and passes to the caller; its own next keeps
 *    its old value.
 * Null when nothing matches; the chain is then unchanged. */
Element *list_remove(Element *head, void *data, int (*compare)(void *, void *));

/* The ready-made release function: hands data to free. */
void data_free(void *data);

/* Hands every element of the chain, head included, to data_free exactly once,
 * front to back. The data behind content is not released: free it first if
 * the list owns it. */
void list_free(Element *head, void (*data_free)(void *));

#ifdef __cplusplus
}
#endif

#endif
