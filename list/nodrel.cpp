// The list functions. Only the C library is used: no new, delete, exceptions
// or iostreams, so C programs link this without the C++ runtime.
#include "nodrel.h"

#include <stdlib.h>

namespace {

Element *newElement(void *content, Element *next) {
    Element *e = static_cast<Element *>(malloc(sizeof(Element)));
    if (e) {
        e->content = content;
        e->next = next;
    }
    return e;
}

} // namespace

extern "C" {

Element *list_create(void) { return newElement(nullptr, nullptr); }

bool list_empty(Element *head) { return head->next == nullptr; }

uint32_t list_count(Element *head) {
    uint32_t count = 0;
    for (Element *e = head->next; e; e = e->next) ++count;
    return count;
}

Element *list_move(Element *head) { return head->next; }

Element *list_insert_after(Element *head, void *data) {
    Element *e = newElement(data, head->next);
    if (e) head->next = e;
    return e;
}

Element *list_insert_before(Element *head, void *data) { return newElement(data, head); }

int compare(void *a, void *b) { return a == b; }

Element *list_search(Element *head, void *data, int (*compare)(void *, void *)) {
    for (Element *e = head; e; e = e->next)
        if (compare(e->content, data)) return e;
    return nullptr;
}

Element *list_remove(Element *head, void *data, int (*compare)(void *, void *)) {
    if (!head->next) return nullptr;
    if (compare(head->content, data)) return head;
    for (Element *before = head, *e = head->next; e; before = e, e = e->next) {
        if (compare(e->content, data)) {
            before->next = e->next;
            return e;
        }
    }
    return nullptr;
}

void data_free(void *data) { free(data); }

void list_free(Element *head, void (*data_free)(void *)) {
    while (head) {
        Element *next = head->next; // read before the element is handed over
        data_free(head);
        head = next;
    }
}

} // extern "C"
