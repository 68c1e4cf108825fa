// The SKF structures as callers and tokens lay them out: byte-packed, with
// the offsets the readers and writers of each blob rely on.
#include "zr_skf_types.h"

#include <gtest/gtest.h>

#include <cstddef>

TEST(SkfTypes, SizesAndOffsets)
{
    // The DEVINFO offsets step through fixed-width text fields: Manufacturer and Issuer span 64
    // bytes each (2 to 66, 66 to 130), and Label spans 32 (130 to 162).
    EXPECT_EQ(sizeof(DEVINFO), 294u);
    EXPECT_EQ(offsetof(DEVINFO, Manufacturer), 2u);
    EXPECT_EQ(offsetof(DEVINFO, Issuer), 66u);
    EXPECT_EQ(offsetof(DEVINFO, Label), 130u);
    EXPECT_EQ(offsetof(DEVINFO, SerialNumber), 162u);
    EXPECT_EQ(offsetof(DEVINFO, FirmwareVersion), 196u);
    EXPECT_EQ(offsetof(DEVINFO, AlgAsymCap), 202u);
    EXPECT_EQ(offsetof(DEVINFO, DevAuthAlgId), 210u);
    EXPECT_EQ(offsetof(DEVINFO, TotalSpace), 214u);
    EXPECT_EQ(offsetof(DEVINFO, MaxECCBufferSize), 222u);

    EXPECT_EQ(sizeof(RSAPUBLICKEYBLOB), 268u);
    EXPECT_EQ(offsetof(RSAPUBLICKEYBLOB, PublicExponent), 264u);
    // In the private blob, Modulus runs 256 bytes from 8, so the 4-byte public exponent ends at
    // 268, where PrivateExponent begins; Coefficient, 128 bytes from 1036, ends the blob at 1164.
    EXPECT_EQ(sizeof(RSAPRIVATEKEYBLOB), 1164u);
    EXPECT_EQ(offsetof(RSAPRIVATEKEYBLOB, Modulus), 8u);
    EXPECT_EQ(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent), 268u);
    EXPECT_EQ(offsetof(RSAPRIVATEKEYBLOB, Prime1), 524u);
    EXPECT_EQ(offsetof(RSAPRIVATEKEYBLOB, Coefficient), 1036u);

    EXPECT_EQ(sizeof(ECCPUBLICKEYBLOB), 132u);
    EXPECT_EQ(offsetof(ECCPUBLICKEYBLOB, YCoordinate), 68u);
    EXPECT_EQ(sizeof(ECCPRIVATEKEYBLOB), 68u);
    EXPECT_EQ(sizeof(ECCSIGNATUREBLOB), 128u);
    // HASH is 32 bytes (128 to 160) and CipherLen 4 (160 to 164), with no padding between them.
    EXPECT_EQ(offsetof(ECCCIPHERBLOB, HASH), 128u);
    EXPECT_EQ(offsetof(ECCCIPHERBLOB, CipherLen), 160u);
    EXPECT_EQ(offsetof(ECCCIPHERBLOB, Cipher), 164u);

    // The envelope's inner blobs as the import reads them.
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID), 4u);
    // Adding 32 lands on the second half of a 64-byte coordinate field, and the X and Y results
    // stay 64 apart.
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, PubKey) + offsetof(ECCPUBLICKEYBLOB, XCoordinate) + 32,
              112u);
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, PubKey) + offsetof(ECCPUBLICKEYBLOB, YCoordinate) + 32,
              176u);
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, YCoordinate) + 32,
              304u);
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, HASH), 336u);
    // 372 minus 336 is the same 36 bytes, 32 of hash and 4 of length, as 164 minus 128.
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher), 372u);

    EXPECT_EQ(sizeof(BLOCKCIPHERPARAM), 44u);
    EXPECT_EQ(offsetof(BLOCKCIPHERPARAM, IVLen), 32u);
    EXPECT_EQ(sizeof(FILEATTRIBUTE), 44u);
    EXPECT_EQ(offsetof(FILEATTRIBUTE, FileSize), 32u);

    // ULONG must stay 4 bytes on 64-bit builds, while handles take the pointer width.
    EXPECT_EQ(sizeof(ULONG), 4u);
    EXPECT_EQ(sizeof(BOOL), 4u);
    EXPECT_EQ(sizeof(DEVHANDLE), sizeof(void*));
}
