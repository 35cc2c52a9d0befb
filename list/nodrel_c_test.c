/* Uses nodrel from C: builds a list of heap data, walks, searches, removes
 * and releases it. Exits 0 when every check holds. */
#include <nodrel.h>
#include <stdio.h>
#include <stdlib.h>

static int failures = 0;
/* Counts a failure and goes on, so one run reports each check that fails; main turns the count
   into its exit status. */
#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* The null test is needed because list_search and list_remove compare the head too, and its
   content is null. */
static int sameNumber(void *content, void *data) {
    return content && *(int *)content == *(int *)data;
}

int main(void) {
    Element *head = list_create();
    CHECK(head != NULL);
    CHECK(list_empty(head));

    int *numbers[3];
    for (int i = 0; i < 3; ++i) {
        numbers[i] = malloc(sizeof(int));
        *numbers[i] = i * 10;
        /* Each number goes right behind the head, so the chain ends up as head, 20, 10, 0. */
        CHECK(list_insert_after(head, numbers[i]) != NULL);
    }
    CHECK(list_count(head) == 3);

    int sum = 0;
    for (Element *e = list_move(head); e; e = list_move(e)) sum += *(int *)e->content;
    CHECK(sum == 30);

    int sought = 10;
    Element *found = list_search(head, &sought, sameNumber);
    CHECK(found != NULL && found->content == numbers[1]);
    /* numbers[2] went in last and so stands first after the head; compare matches it by address,
       not by value. */
    CHECK(list_search(head, numbers[2], compare) == list_move(head));

    Element *removed = list_remove(head, &sought, sameNumber);
    CHECK(removed == found);
    CHECK(list_count(head) == 2);
    /* The element is out of the chain, so the loop below no longer reaches it. Its content goes
       first, while the element can still be read. */
    data_free(removed->content);
    data_free(removed);

    for (Element *e = list_move(head); e; e = list_move(e)) data_free(e->content);
    list_free(head, data_free);

    if (failures == 0) puts("nodrel from C: all checks hold");
    return failures == 0 ? 0 : 1;
}
