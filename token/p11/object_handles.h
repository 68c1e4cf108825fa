// The object handles a slot gives the application. A handle is the object's
// id in its low half and, in its high half, how many lives of that id this
// process has seen end: ids come back (the token hands them out again, a
// replugged token starts its mirrors afresh), handles never do.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <unordered_map>

#include "obj.h"
#include "slot_services.h"

// The first id of a session object; session-object ids only grow.
const CK_ULONG kFirstSessionObjectId = 0x60000001;

class CObjectHandles {
public:
    // What a handle of an ended life resolves to: no object has id 0.
    static const CK_OBJECT_HANDLE kNoObject = 0;

    // The handle of the object's current life.
    CK_OBJECT_HANDLE HandleOf(const CP11ObjBase* obj);
    // The id of the object the handle reaches in objs; kNoObject when there is
    // none or the handle is of a life that has ended.
    CK_OBJECT_HANDLE IdOf(CK_OBJECT_HANDLE handle, const CP11ObjMap& objs);
    // This process destroyed the object of that id: its handles die.
    void EndLife(CK_OBJECT_HANDLE id, bool sessionObject);
    // Every object left (the token was pulled, the slot rebound): every
    // handle given out dies.
    void EndAll();

private:
    struct Life {
        uint32_t ended = 0;  // lives of the id seen ending; the handle's high half
        uint64_t life = 0;   // what told the current life from the others
        bool known = false;  // life holds the current life's mark
    };
    // The id's record, moved on to a new life when the object's mark differs.
    Life& im_Current(const CP11ObjBase* obj);

    std::unordered_map<CK_OBJECT_HANDLE, Life> m_lives;
};
