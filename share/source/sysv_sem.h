// Bare one-semaphore System V sets, found by name (CRC-32 key). Every change
// uses SEM_UNDO. Sets are made for the owning user only; an existing set is used
// only when it belongs to the effective user and is closed to others.
#pragma once

#include <cstddef>

// Creates a set exclusively with value 0; its id, or -1.
int SysvSemCreate(const char* name);
// The set has one semaphore and is private to the effective user. With
// ready, also whether some process has operated on it (see SysvSemWaitReady),
// from the same status read.
bool SysvSemIsOwnSingle(int id, bool* ready = nullptr);
// Waits, up to 100 reads 20 microseconds apart, until some process has operated
// on the set (its creator marks it so once it is set up). 0, or 5 when its
// status cannot be read.
int SysvSemWaitReady(int id);
// Opens an existing set, waiting briefly for its creator's first operation; its id, or -1.
int SysvSemOpen(const char* name);
int SysvSemRemove(int id);  // 0 (also for -1), 5 on failure
int SysvSemClose(int id);   // nothing to release: 0
int SysvSemPost(int id);    // +1: 0 or 5
int SysvSemWait(int id);    // -1, waiting: 0 or 5
// -1 on each set in turn; 5 at the first failure.
int SysvSemWaitAll(const int* ids, size_t count);
