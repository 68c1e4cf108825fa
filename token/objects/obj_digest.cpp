/*
 * Constructs the digest base with its default object name; the destructor adds nothing.
 */
#include "obj_digest.h"

CDigestObj::CDigestObj() : m_strObjName("Digest Base Object") {}

CDigestObj::~CDigestObj() = default;
