/*
 * Maps a status word to a PKCS #11 result. The command's exceptions are checked before the shared
 * 9000 and 6F87 rows, so a command can give either its own meaning.
 */
#include "status_words.h"

#include "zr_pkcs11_vendor.h"

namespace {

const StatusResult kCommonResults[] = {
    {kSwOk, CKR_OK},
    {kSwVendor6F87, CKR_TOKEN_STATUS_6F87},
};

}  // namespace

CK_RV CheckStatusWord(uint16_t sw, CK_RV otherwise, const StatusResult* exceptions, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (exceptions[i].sw == sw)
            return exceptions[i].rv;
    }
    for (const StatusResult& row : kCommonResults) {
        if (row.sw == sw)
            return row.rv;
    }
    return otherwise;
}
