/*
 * Checks the System V semaphore wrappers: exclusive creation by name, opening, post and wait
 * across processes, waiting on several sets at once, and removal. It also checks that an exited
 * process's changes are undone and that a set owned by another user is not opened.
 */
#include "sysv_sem.h"

#include <gtest/gtest.h>

#include "ipc_test_support.h"

using namespace ipc_test;

namespace {

// Current value of semaphore 0 of the set.
int Value(int id) { return semctl(id, 0, GETVAL); }

TEST(SysvSem, CreateOpenPostWaitRemove)
{
    EXPECT_EQ(SysvSemCreate(""), -1);
    EXPECT_EQ(SysvSemOpen("zrtest_sem"), -1);
    int id = SysvSemCreate("zrtest_sem");
    ASSERT_NE(id, -1);
    EXPECT_EQ(SysvSemCreate("zrtest_sem"), -1) << "exclusive";
    EXPECT_EQ(SysvSemOpen("zrtest_sem"), id);
    EXPECT_EQ(Value(id), 0);

    // A wait in another process ends with this process's post.
    Signal waiting;
    // The child raises the signal only after opening, so the parent posts for a child that is
    // waiting or about to; 10 marks a failed open.
    pid_t child = Fork([&] {
        int own = SysvSemOpen("zrtest_sem");
        waiting.Raise();
        return own == -1 ? 10 : SysvSemWait(own);
    });
    ASSERT_TRUE(waiting.Await(5000));
    EXPECT_EQ(SysvSemPost(id), 0);
    EXPECT_EQ(Wait(child), 0);
    EXPECT_EQ(Value(id), 1) << "the child's wait is undone when it exits";
    EXPECT_EQ(SysvSemWait(id), 0);

    int second = SysvSemCreate("zrtest_sem2");
    ASSERT_NE(second, -1);
    EXPECT_EQ(SysvSemPost(id), 0);
    EXPECT_EQ(SysvSemPost(second), 0);
    int ids[] = {id, second};
    // Each of the two posted sets is decremented once.
    EXPECT_EQ(SysvSemWaitAll(ids, 2), 0);
    EXPECT_EQ(Value(id), 0);
    EXPECT_EQ(Value(second), 0);

    EXPECT_EQ(SysvSemClose(id), 0);
    EXPECT_EQ(SysvSemRemove(second), 0);
    // A closed set still exists and takes posts. WaitAll then returns 5 at the removed set, and id
    // afterwards reads 0.
    EXPECT_EQ(SysvSemPost(id), 0);
    EXPECT_EQ(SysvSemWaitAll(ids, 2), 5) << "stops at the removed set";
    EXPECT_EQ(Value(id), 0);
    EXPECT_EQ(SysvSemRemove(id), 0);
    // Removing -1 is accepted. A second removal and a post to the removed set give 5.
    EXPECT_EQ(SysvSemRemove(-1), 0);
    EXPECT_EQ(SysvSemRemove(id), 5);
    EXPECT_EQ(SysvSemPost(id), 5);
}

TEST(SysvSem, ChangesOfAnExitedProcessAreUndone)
{
    int id = SysvSemCreate("zrtest_undo");
    ASSERT_NE(id, -1);
    EXPECT_EQ(Wait(Fork([] { return SysvSemPost(SysvSemOpen("zrtest_undo")); })), 0);
    EXPECT_EQ(Value(id), 0);
    EXPECT_EQ(SysvSemRemove(id), 0);
}

TEST(SysvSem, ForeignSetIsNotOpened)
{
    IPC_TEST_NEEDS_NOBODY(CanBecomeNobody());
    ASSERT_EQ(
        Wait(Fork([] { return BecomeNobody() && SysvSemCreate("zrtest_foreign") != -1 ? 0 : 1; })),
        0);
    EXPECT_EQ(SysvSemOpen("zrtest_foreign"), -1);
    RemoveSysv("zrtest_foreign");
}

}  // namespace
