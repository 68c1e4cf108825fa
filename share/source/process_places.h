// The places of the user's processes that may have the library started: one
// System V semaphore (found by name, private to the user) whose value is the
// number of places left. A starting process takes its place with SEM_UNDO
// before it queues for any lock the starting processes share, so that a
// process beyond the limit is told at once, whatever the others are doing,
// and the kernel gives the place of a process that ends back.
#pragma once

class CProcessPlaces {
public:
    enum Result { kTaken, kFull, kUnknown };

    explicit CProcessPlaces(short places) : m_places(places) {}
    ~CProcessPlaces() = default;
    CProcessPlaces(const CProcessPlaces&) = delete;
    CProcessPlaces& operator=(const CProcessPlaces&) = delete;

    // Takes this process's place without waiting: kTaken (also when held
    // already), kFull when none is left, kUnknown when the set cannot be had
    // (the caller goes on without a place; the registry's own count holds).
    Result Take(const char* name);
    // Gives the place back, when this object holds one.
    void GiveBack();
    bool Held() const { return m_id != -1; }

private:
    short m_places;
    int m_id = -1;  // the set, while this object holds a place in it
};
