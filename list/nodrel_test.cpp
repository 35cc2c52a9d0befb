/*
 * Checks the list functions on small chains whose contents are addresses, so a result can be
 * compared by pointer. The fixture gives each test a fresh head and empties two shared logs, which
 * recordingCompare and countingFree fill as the list calls them. It has no TearDown: each test
 * releases its own chain, along with any element it unlinked. Running out of memory is tested
 * apart, in a forked child that reports through its exit status.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "nodrel.h"
#include "address_limit.h"
#include "emulator.h"
#include "sanitizers.h"
#include "platform/system.h"

namespace {

// A comparison that records each call: (element's content, sought data).
std::vector<std::pair<void *, void *>> calls;
// Matches by address, as the library's compare does, so a test can swap it in and also see the
// order and number of calls.
int recordingCompare(void *content, void *data) {
    calls.emplace_back(content, data);
    return content == data;
}

// A release function that counts how often each block is handed over.
std::map<void *, int> released;
void countingFree(void *block) {
    ++released[block];
    free(block);
}

// Only their addresses matter. They are not heap blocks, which is fine because list_free hands
// over elements and never their content.
int x, y, z;

struct ListTest : testing::Test {
    void SetUp() override {
        calls.clear();
        released.clear();
        head = list_create();
        ASSERT_NE(head, nullptr);
    }
    Element *head = nullptr;
};

TEST_F(ListTest, NewListIsEmpty) {
    EXPECT_EQ(head->content, nullptr);
    EXPECT_EQ(head->next, nullptr);
    EXPECT_TRUE(list_empty(head));
    EXPECT_EQ(list_count(head), 0u);
    EXPECT_EQ(list_move(head), nullptr);
    list_free(head, data_free);
}

TEST_F(ListTest, InsertAfterHeadPutsTheNewestFirst) {
    Element *ex = list_insert_after(head, &x);
    Element *ey = list_insert_after(head, &y);
    EXPECT_EQ(list_move(head), ey);
    EXPECT_EQ(list_move(ey), ex);
    EXPECT_EQ(list_move(ex), nullptr);
    EXPECT_EQ(ey->content, &y);
    EXPECT_EQ(list_count(head), 2u);
    EXPECT_FALSE(list_empty(head));
    list_free(head, data_free);
}

TEST_F(ListTest, InsertBeforeMakesANewFrontAndTouchesNothingElse) {
    Element *ex = list_insert_after(head, &x);
    // A copy of the head's two fields, so that the checks below compare against their values
    // before the insertion.
    Element front = *head;
    Element *e = list_insert_before(head, &y);
    EXPECT_EQ(e->next, head);
    EXPECT_EQ(e->content, &y);
    EXPECT_EQ(list_count(e), list_count(head) + 1);
    EXPECT_EQ(head->next, front.next);
    EXPECT_EQ(head->content, front.content);
    EXPECT_EQ(ex->next, nullptr);
    // Starts at e, the new front: starting at head would leave e unreleased.
    list_free(e, data_free);
}

TEST_F(ListTest, CompareIsIdentity) {
    // Equal values at two addresses tell identity apart from equality of content.
    int *a = static_cast<int *>(malloc(sizeof(int)));
    int *b = static_cast<int *>(malloc(sizeof(int)));
    *a = *b = 5;
    EXPECT_EQ(compare(a, a), 1);
    EXPECT_EQ(compare(a, b), 0);
    free(a);
    free(b);
    list_free(head, data_free);
}

TEST_F(ListTest, SearchTestsTheHeadFirstThenTheChainInOrder) {
    list_insert_after(head, &z);
    list_insert_after(head, &y);
    Element *ex = list_insert_after(head, &x); // head, x, y, z
    Element *ez = ex->next->next;
    EXPECT_EQ(list_search(head, &z, recordingCompare), ez);
    std::vector<std::pair<void *, void *>> order{{nullptr, &z}, {&x, &z}, {&y, &z}, {&z, &z}};
    EXPECT_EQ(calls, order);
    // No element holds the address of calls, so the search runs off the end of the chain.
    EXPECT_EQ(list_search(head, &calls, recordingCompare), nullptr);
    // A fresh head's content is null, so seeking null finds the head itself.
    Element *fresh = list_create();
    EXPECT_EQ(list_search(fresh, nullptr, compare), fresh);
    list_free(fresh, data_free);
    list_free(head, data_free);
}

TEST_F(ListTest, RemoveUnlinksTheFirstMatchAfterTheHead) {
    list_insert_after(head, &z);
    list_insert_after(head, &y);
    Element *ex = list_insert_after(head, &x); // head, x, y, z
    Element *ey = ex->next;

    EXPECT_EQ(list_remove(head, &x, recordingCompare), ex);
    EXPECT_EQ(list_count(head), 2u);
    EXPECT_EQ(list_move(head), ey);
    EXPECT_EQ(ex->next, ey) << "the removed element keeps its next";
    // Two calls only: the head's null content, then x, where the search stops.
    std::vector<std::pair<void *, void *>> order{{nullptr, &x}, {&x, &x}};
    EXPECT_EQ(calls, order);

    // Read before the removal, which sets ey->next to null.
    Element *ez = ey->next;
    EXPECT_EQ(list_remove(head, &z, compare), ez);
    EXPECT_EQ(ey->next, nullptr) << "the predecessor of the last becomes the last";
    EXPECT_EQ(list_remove(head, &x, compare), nullptr);
    EXPECT_EQ(list_count(head), 1u);
    // Unlinked elements are freed singly. ex->next still points at ey, so list_free from ex would
    // also release ey, which head still reaches.
    free(ex);
    free(ez);
    list_free(head, data_free);
}

TEST_F(ListTest, RemoveOfAMatchingHeadLeavesTheChain) {
    list_insert_after(head, &x);
    // The head's null content equals the null sought. The result is head itself, still in the
    // chain, so it must not be freed separately.
    EXPECT_EQ(list_remove(head, nullptr, compare), head);
    EXPECT_EQ(list_count(head), 1u);
    list_free(head, data_free);
}

TEST_F(ListTest, RemoveOnAHeadWithoutFollowerNeverCompares) {
    // Null would match the head's content, so a null result shows that the missing follower is
    // tested first.
    EXPECT_EQ(list_remove(head, nullptr, recordingCompare), nullptr);
    EXPECT_TRUE(calls.empty());
    list_free(head, data_free);
}

TEST_F(ListTest, FreeReleasesEveryElementOnce) {
    for (int length = 1; length <= 3; ++length) {
        // malloc may hand out an address freed in the previous round, whose old count would then
        // make 2.
        released.clear();
        Element *front = list_create();
        std::vector<void *> elements{front};
        for (int i = 1; i < length; ++i) elements.push_back(list_insert_after(front, &x));
        list_free(front, countingFree);
        EXPECT_EQ(released.size(), size_t(length));
        for (void *e : elements) EXPECT_EQ(released[e], 1) << "chain of " << length;
    }
    list_free(head, data_free);
}

// In a child whose address space is capped, inserts until memory runs out:
// the failing calls return null and leave the chain as it was.
TEST(ListMemory, InsertionsThatCantGetMemoryReturnNullAndChangeNothing) {
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    if (!systemHasProcFiles) GTEST_SKIP() << "reads the size of the address space from Linux's /proc";
    // The cap applies to the child alone. It leaves through _exit, so it neither runs the parent's
    // exit handlers nor flushes its copied buffers. Status 3 means the limit could not be set, 4
    // that there was no memory for a head, 5 that the limit did not hold, 1 that a check failed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!limitAddressSpaceTo(size_t(32) << 20)) _exit(3);
        Element *head = list_create();
        if (!head) _exit(4);
        uint32_t inserted = 0;
        // 32 MiB holds well under 4 million elements: more means the limit
        // is not enforced here, and the child stops before it takes the machine.
        const uint32_t beyondTheLimit = 1u << 24;
        while (list_insert_after(head, &x))
            if (++inserted == beyondTheLimit) _exit(5);
        // Taken after the first failed insertion. The count shows that this failure added nothing,
        // and comparing front again at the end covers the three further failing calls.
        Element *front = head->next;
        bool unchanged = list_count(head) == inserted && head->next == front;
        bool allNull = !list_create() && !list_insert_before(head, &y) && !list_insert_after(head, &y);
        _exit(unchanged && allNull && head->next == front && inserted > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
