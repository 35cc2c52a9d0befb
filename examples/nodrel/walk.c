/* A list of three heap strings: built, walked, searched and released. */
#include <nodrel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int sameText(void *content, void *data) {
    return content && strcmp(content, data) == 0;
}

int main(void) {
    Element *head = list_create();
    if (!head) return 1;
    const char *words[] = {"gamma", "beta", "alpha"};
    for (int i = 0; i < 3; ++i) {
        char *copy = malloc(strlen(words[i]) + 1);
        strcpy(copy, words[i]);
        list_insert_after(head, copy); /* each new word goes to the front */
    }
    for (Element *e = list_move(head); e; e = list_move(e)) printf("%s\n", (char *)e->content);

    Element *beta = list_remove(head, "beta", sameText); /* unlinked: now ours */
    printf("removed %s, %u left\n", (char *)beta->content, list_count(head));
    data_free(beta->content);
    data_free(beta);

    /* The list releases elements only; their data is ours to free first. */
    for (Element *e = list_move(head); e; e = list_move(e)) data_free(e->content);
    list_free(head, data_free);
    return 0;
}
