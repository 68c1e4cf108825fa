/*
 * Makes object handles that outlive id reuse: each handle carries the object's 32-bit id in its
 * low half and, above it, the count of ended lives kept per id in m_lives. HandleOf stamps the
 * current count, and IdOf accepts a handle only while its count still matches. Both go through
 * im_Current, which starts a new life when the object's mark differs. EndLife and EndAll raise the
 * counts, so handles already given out stop resolving.
 */
#include "object_handles.h"

namespace {
const unsigned kIdBits = 32;
const CK_OBJECT_HANDLE kIdMask = 0xFFFFFFFFUL;
}  // namespace

CObjectHandles::Life& CObjectHandles::im_Current(const CP11ObjBase* obj)
{
    Life& l = m_lives[obj->GetHandle()];
    const uint64_t mark = obj->GetLife();
    if (!l.known) {
        l.known = true;
        l.life = mark;
    } else if (l.life != mark) {
        // Another object under the same id: whatever was handed out for the
        // one before reaches nothing.
        ++l.ended;
        l.life = mark;
    }
    return l;
}

CK_OBJECT_HANDLE CObjectHandles::HandleOf(const CP11ObjBase* obj)
{
    if (!obj)
        return kNoObject;
    const Life& l = im_Current(obj);
    // For example, id 5 with 2 ended lives gives (2 << 32) | 5.
    return (static_cast<CK_OBJECT_HANDLE>(l.ended) << kIdBits) | obj->GetHandle();
}

CK_OBJECT_HANDLE CObjectHandles::IdOf(CK_OBJECT_HANDLE handle, const CP11ObjMap& objs)
{
    const CK_OBJECT_HANDLE id = handle & kIdMask;
    auto it = objs.find(id);
    if (id == kNoObject || it == objs.end() || !it->second)
        return kNoObject;
    const Life& l = im_Current(it->second);
    // That handle resolves to 5 only while ended is still 2; after one more ended life it reaches
    // kNoObject.
    return (handle >> kIdBits) == l.ended ? id : kNoObject;
}

void CObjectHandles::EndLife(CK_OBJECT_HANDLE id, bool sessionObject)
{
    // Session-object ids are never given twice in a process: nothing of
    // theirs needs keeping.
    if (sessionObject) {
        m_lives.erase(id);
        return;
    }
    Life& l = m_lives[id];
    ++l.ended;
    // Clearing known lets the next im_Current adopt the new mark without counting this ending a
    // second time.
    l.known = false;
}

void CObjectHandles::EndAll()
{
    for (auto it = m_lives.begin(); it != m_lives.end();) {
        // Session-object ids are never reused, so their records are dropped rather than counted.
        if (it->first >= kFirstSessionObjectId) {
            it = m_lives.erase(it);
            continue;
        }
        ++it->second.ended;
        it->second.known = false;
        ++it;
    }
}
