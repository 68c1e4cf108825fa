// Another local user holding the names that every user's library once shared:
// the locks, segments and pipe directory of the library under the record's
// bare prefix, made first by user "nobody". The holder's library names its
// objects per user, so it must start, find its token and work as if they were
// not there; and it must leave the other user's objects alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_worker.h"
#include "ipc_test_support.h"
#include "p11_imp.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "share_memory.h"

namespace {

using namespace ipc_test;

std::string BarePrefix()
{
    const ProductProfile& p = GetProductProfile();
    return std::string(p.ipcNamePrefix, strnlen(p.ipcNamePrefix, sizeof p.ipcNamePrefix));
}

const char kSharedFifoDir[] = "/tmp/vandrel_fifo";

// Locks and segments as the library made them before names were per user.
std::vector<std::string> PlantedLocks()
{
    const std::string b = BarePrefix();
    return {b + "_global_mtx",  b + "_process_notify_mtx",  b + "_mtx",
            b + "_slotmgr_mtx", b + "hv_monitor_start_mtx", b + "hv_monitor_run_complete_mtx"};
}

std::vector<std::string> PlantedSegments()
{
    const std::string b = BarePrefix();
    return {b + "_shm", b + "_process_notify_shm", b + "_pin_counters"};
}

// What the holder's application does, as an exit status: 0 when the library
// starts, lists the plugged token, opens a session on it and reads its
// information; otherwise a code naming the first failing step.
int RunHolder()
{
    if (_C_Initialize(nullptr) != CKR_OK)
        return 10;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (_C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1)
        return 11;
    CK_SESSION_HANDLE session = 0;
    if (_C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 12;
    CK_TOKEN_INFO info;
    if (_C_GetTokenInfo(slots[0], &info) != CKR_OK)
        return 13;
    if (_C_CloseSession(session) != CKR_OK)
        return 14;
    return _C_Finalize(nullptr) == CKR_OK ? 0 : 15;
}

class ForeignNames : public enginetest::SimTest {};

TEST_F(ForeignNames, AnotherUsersObjectsUnderTheSharedNamesDoNotStopTheHolder)
{
    if (!CanBecomeNobody()) {
        if (const char* strict = getenv("ZR_STRICT"); strict && strcmp(strict, "1") == 0)
            FAIL() << "another user is needed: run as root";
        GTEST_SKIP() << "cannot switch to user nobody here";
    }
    ASSERT_EQ(Wait(Fork([] {
                  if (!BecomeNobody())
                      return 1;
                  for (const std::string& name : PlantedLocks()) {
                      CProcessMutex* lock = new CProcessMutex;  // left behind on purpose
                      if (lock->Create(name.c_str()) != 0)
                          return 2;
                  }
                  for (const std::string& name : PlantedSegments()) {
                      CShareMem* segment = new CShareMem;
                      if (segment->Create(name.c_str(), 4096) != 0)
                          return 3;
                  }
                  return mkdir(kSharedFifoDir, 0700) == 0 ? 0 : 4;
              })),
              0);
    for (const std::string& name : PlantedLocks())
        ASSERT_TRUE(SemExists(name)) << name;

    Plug("15");
    // Twice: the first process makes the holder's objects, the second finds them.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(Wait(Fork(RunHolder)), 0) << "run " << run;

    // The other user's objects are still there, untouched.
    for (const std::string& name : PlantedLocks())
        EXPECT_TRUE(SemExists(name)) << name;
    for (const std::string& name : PlantedSegments())
        EXPECT_TRUE(ShmExists(name)) << name;
    struct stat st;
    ASSERT_EQ(lstat(kSharedFifoDir, &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    for (const std::string& name : PlantedLocks())
        RemoveLock(name);
    for (const std::string& name : PlantedSegments())
        RemoveSysv(name);
    rmdir(kSharedFifoDir);
}

}  // namespace
