/*
 * Runs up to six driver commands, each picked by the input, against a token whose answers come
 * from the same input, so command arguments and device answers are read from one interleaved
 * stream. Each step reads an opcode byte and a key index, and then the low five bits of the opcode
 * choose one of 32 commands. Bits 0x20, 0x40 and 0x80 of the opcode pick variants such as SO or
 * user, key size or a boolean flag. Output buffers come from Out, so a write past the room a call
 * was given lands in guard bytes or beyond the vector.
 */
#include "fuzz_driver.h"

#include <cstring>

#include "zr_pkcs11_vendor.h"

namespace zrfuzz {

namespace {

// Guard bytes after every output buffer: a write past the documented room
// lands there, and ASan sees any write beyond the vector.
std::vector<CK_BYTE> Out(size_t n) { return std::vector<CK_BYTE>(n, 0xA5); }

// Eight digits; the length leaves out the array's terminating NUL.
const CK_BYTE kPin[] = "12345678";
const CK_ULONG kPinLen = 8;

}  // namespace

void RunDriverCommands(CTokenBase& token, Input& in)
{
    // The loop stops after six steps or once the input is used up.
    for (int step = 0; step < 6 && !in.Empty(); ++step) {
        const uint8_t op = in.U8();
        // Read on every step, even by commands that ignore it, so each step takes two bytes before
        // its own; the range is 0 to 11.
        const CK_BYTE keyIndex = in.U8() % 12;
        switch (op % 32) {
        case 0: {
            std::vector<CK_BYTE> serial = Out(8);
            token.GetSerialNumber(serial.data());
            break;
        }
        case 1: {
            // One to 256 bytes, so the buffer is never empty.
            std::vector<CK_BYTE> buf = Out(in.U8() + 1);
            token.GenerateRandom(buf.data(), buf.size());
            break;
        }
        case 2: {
            uint16_t sw = 0;
            token.VerifyPIN(0, (op & 0x20) ? CKU_SO : CKU_USER, kPin, kPinLen, &sw);
            break;
        }
        case 3: {
            uint16_t sw = 0;
            token.ChangePIN((op & 0x20) ? CKU_SO : CKU_USER, kPin, kPinLen,
                            reinterpret_cast<const CK_BYTE*>("87654321"), 8, &sw);
            break;
        }
        case 4: {
            AUX_PIN_INFO info;
            memset(&info, 0, sizeof info);
            token.GetPinInfo(&info);
            break;
        }
        case 5:
            token.ProbeKeyCapacity();
            // The argument runs from 0 to 3.
            token.GetMaxKeyIndex(in.U8() % 4);
            break;
        case 6: {
            std::vector<CK_BYTE> pub = Out(600);
            CK_ULONG len = pub.size();
            const CK_BYTE e[3] = {1, 0, 1};
            // Bit 0x20 picks 2048 over 1024 bits; the exponent is 65537 in big-endian, and the
            // second index is one past the first.
            token.RSAGenerateKeyPair(keyIndex, keyIndex + 1, (op & 0x20) ? 2048 : 1024, e, 3,
                                     pub.data(), &len);
            break;
        }
        case 7: {
            // Bit 0x20 picks raw PKCS over SHA-1 signing, bit 0x40 a 256-byte over a 128-byte
            // modulus, and bit 0x80 the final flag.
            CK_MECHANISM mech = {(op & 0x20) ? CKM_RSA_PKCS : CKM_SHA1_RSA_PKCS, nullptr, 0};
            const CK_ULONG modulusLen = (op & 0x40) ? 256 : 128;
            std::vector<CK_BYTE> sig = Out(modulusLen);
            CK_ULONG sigLen = sig.size();
            // Twenty bytes: the first three are set and the rest are zero.
            const CK_BYTE digest[20] = {1, 2, 3};
            token.RSASign(&mech, keyIndex, modulusLen, digest, sizeof digest, sig.data(), &sigLen,
                          (op & 0x80) ? CK_TRUE : CK_FALSE);
            break;
        }
        case 8: {
            const CK_ULONG len = (op & 0x20) ? 256 : 128;
            std::vector<CK_BYTE> block(len, 0x11);
            std::vector<CK_BYTE> out = Out(len);
            CK_ULONG outLen = out.size();
            token.RSAPrvRawCipher(keyIndex, block.data(), len, out.data(), &outLen);
            break;
        }
        case 9: {
            std::vector<CK_BYTE> modulus = Out(256), exponent = Out(4);
            CK_ULONG modulusLen = modulus.size(), exponentLen = exponent.size();
            token.RSAReadPubKey(keyIndex, modulus.data(), &modulusLen, exponent.data(),
                                &exponentLen, (op & 0x20) ? CK_TRUE : CK_FALSE);
            break;
        }
        case 10: {
            std::vector<CK_BYTE> pub = Out(65);
            CK_ULONG len = pub.size();
            token.SM2GenerateKeyPair(keyIndex, keyIndex + 1, nullptr, pub.data(), &len);
            break;
        }
        case 11: {
            std::vector<CK_BYTE> point = Out(65), second = Out(65);
            CK_ULONG pointLen = point.size(), secondLen = second.size();
            token.SM2ReadPubKey(keyIndex, point.data(), &pointLen, second.data(), &secondLen);
            break;
        }
        case 12: {
            const CK_BYTE digest[32] = {9};
            const CK_BYTE sig[64] = {7};
            token.SM2Verify(keyIndex, digest, sizeof digest, sig, sizeof sig);
            break;
        }
        case 13: {
            // The result is written over the data buffer: room for the
            // ciphertext of a short message.
            std::vector<CK_BYTE> data = Out(16 + 97);
            CK_ULONG outLen = data.size();
            token.SM2Encrypt(keyIndex, nullptr, data.data(), 16, &outLen);
            break;
        }
        case 14: {
            std::vector<CK_BYTE> data = Out(16 + 97);
            CK_ULONG outLen = data.size();
            // All 113 guard bytes are handed over as ciphertext.
            token.SM2Decrypt(keyIndex, data.data(), data.size(), &outLen);
            break;
        }
        case 15: {
            std::vector<CK_BYTE> digest = Out(32);
            token.SM3Init();
            token.SM3Update(kPin, kPinLen);
            token.SM3Final(digest.data(), digest.size());
            break;
        }
        case 16: {
            CK_ULONG count = 0;
            // A null list asks only for the count; one spare entry keeps the buffer non-empty when
            // the count is zero.
            token.GetMechanismList(nullptr, &count);
            std::vector<CK_MECHANISM_TYPE> list(count + 1);
            token.GetMechanismList(list.data(), &count);
            CK_MECHANISM_INFO info;
            token.GetMechanismInfo(CKM_RSA_PKCS, &info);
            break;
        }
        case 17: {
            std::vector<CK_BYTE> model = Out(13);
            token.GetTokenModel(model.data());
            break;
        }
        case 18: {
            std::vector<CK_BYTE> version = Out(2);
            // The ATR is taken from the input and may be empty.
            std::vector<CK_BYTE> atr = in.Chunk();
            token.GetCOSVersion(version.data(), atr.data(), atr.size());
            break;
        }
        case 19:
            token.TestGuoMiMechanism();
            break;
        case 20: {
            std::vector<CK_BYTE> oem = Out(4);
            token.GetOEM_ID(oem.data());
            break;
        }
        case 21: {
            const CK_ULONG size = in.U8() + 1;
            std::vector<CK_BYTE> buf = Out(size);
            // File choice runs from 0 to 2, offset from 0 to 255, and size from 1 to 256.
            token.cmdReadBinary(token.GetObjectFileId(in.U8() % 3), buf.data(), in.U8(), size);
            break;
        }
        case 22: {
            CK_ULONG size = 0;
            token.cmdGetFileSize(token.GetObjectFileId(in.U8() % 3), &size);
            break;
        }
        case 23: {
            CK_ULONG count = 0;
            token.GetPinRetryTime((op & 0x20) ? CKU_SO : CKU_USER, &count);
            break;
        }
        case 24: {
            // The poll's answer: up to 3 bytes.
            std::vector<CK_BYTE> status = Out(3);
            token.QueryConfirmStatus(status.data());
            break;
        }
        case 25: {
            AUX_DEV_INFO info;
            memset(&info, 0, sizeof info);
            // The length starts at the field's full capacity.
            info.atrLen = sizeof info.atr;
            token.cmdGetHardwareInfo(&info);
            break;
        }
        case 26: {
            std::vector<CK_BYTE> command = in.Chunk();
            // The answer room is 0 to 4199 bytes; the next byte, reduced modulo 5, gives the
            // following argument.
            std::vector<CK_BYTE> answer = Out(in.U16() % 4200);
            CK_ULONG answerLen = answer.size();
            token.TransmitAPDU(command.data(), command.size(), answer.data(), &answerLen,
                               in.U8() % 5, nullptr, 0);
            break;
        }
        case 27: {
            CK_BYTE counter = 0;
            token.cmdGetPinErrCount(in.U8() % 4, &counter);
            break;
        }
        case 28: {
            // Symmetric ciphers on the device: 16-byte key, then the data.
            std::vector<CK_BYTE> keyAndData(16 + 32, 0x3C);
            std::vector<CK_BYTE> out = Out(32);
            const CK_MECHANISM_TYPE mechs[] = {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SCB2_ECB,
                                               CKM_SCB2_CBC};
            // The input picks one of the four mechanisms, and bit 0x20 sets the final flag.
            token.cmdSymCipher(keyIndex, mechs[in.U8() % 4], keyAndData.data(), out.data(),
                               keyAndData.size(), (op & 0x20) ? CK_TRUE : CK_FALSE);
            break;
        }
        case 29: {
            std::vector<CK_BYTE> atr = Out(64);
            CK_ULONG atrLen = atr.size();
            token.GetAtr(atr.data(), &atrLen);
            token.GetTokenFlags();
            break;
        }
        case 30: {
            // One to 256 bytes of 0x42, written at an offset from 0 to 255 into one of three
            // files.
            std::vector<CK_BYTE> data(in.U8() + 1, 0x42);
            token.cmdWriteBinary(token.GetObjectFileId(in.U8() % 3), in.U8(), data.data(),
                                 data.size());
            break;
        }
        case 31: {
            CK_BYTE pin16[16];
            token.GetCachedPin(pin16);
            // A null name with zero length.
            token.SelectPKIApp(nullptr, 0);
            break;
        }
        }
    }
}

}  // namespace zrfuzz
