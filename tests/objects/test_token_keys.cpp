// SSF33 and SCB2 keys: what they hand the slot's driver (algorithm id, the
// 16-byte key, direction, the caller's IV), their preparation for each
// mechanism, the login rule, and the driver's answer passed on unchanged.
#include "key_test_util.h"
#include "obj_scb2.h"
#include "obj_ssf33.h"

#include <functional>
#include <memory>
#include <string>

using namespace objtest;

namespace {

// A driver that records its cipher commands; it writes 0xC5 over the output
// and advances the IV by one, as a token that ran the cipher would change both.
class CCipherToken : public CKeyToken {
public:
    explicit CCipherToken(zr_test::SlotDouble* slot) : CKeyToken(slot) {}

    // One driver command as received; key and input are copied, but iv keeps the pointer the
    // driver was given, so a test can check it is the caller's own buffer, and spare is the last
    // ECB argument, 0 for CBC.
    struct Call {
        std::string op;
        CK_ULONG algId;
        Bytes key;
        const CK_BYTE* iv;
        Bytes in;
        CK_BBOOL encrypt;
        CK_ULONG spare;
    };
    std::vector<Call> calls;
    // When set to anything but CKR_OK, Record still logs the call, then returns this value without
    // touching the output or the IV.
    CK_RV cipherResult = CKR_OK;

    CK_RV cmd_SSF33_ECB_OP(CK_ULONG a, const CK_BYTE* k, CK_ULONG kl, const CK_BYTE* in,
                           CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL enc, CK_ULONG spare) override
    {
        // ECB takes no IV, so Record gets a null pointer and changes no IV.
        return Record("SSF33 ECB", a, k, kl, nullptr, in, out, len, enc, spare);
    }
    CK_RV cmd_SSF33_CBC_Encrypt(CK_ULONG a, const CK_BYTE* k, CK_ULONG kl, CK_BYTE_PTR iv,
                                const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override
    {
        // Direction comes from which CBC command was called, so encrypt is fixed here and spare is
        // 0.
        return Record("SSF33 CBC", a, k, kl, iv, in, out, len, CK_TRUE, 0);
    }
    CK_RV cmd_SSF33_CBC_Decrypt(CK_ULONG a, const CK_BYTE* k, CK_ULONG kl, CK_BYTE_PTR iv,
                                const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override
    {
        return Record("SSF33 CBC", a, k, kl, iv, in, out, len, CK_FALSE, 0);
    }
    CK_RV cmd_SCB2_ECB_OP(CK_ULONG a, const CK_BYTE* k, CK_ULONG kl, const CK_BYTE* in,
                          CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL enc, CK_ULONG spare) override
    {
        return Record("SCB2 ECB", a, k, kl, nullptr, in, out, len, enc, spare);
    }
    CK_RV cmd_SCB2_CBC_Encrypt(CK_ULONG a, const CK_BYTE* k, CK_ULONG kl, CK_BYTE_PTR iv,
                               const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override
    {
        return Record("SCB2 CBC", a, k, kl, iv, in, out, len, CK_TRUE, 0);
    }
    CK_RV cmd_SCB2_CBC_Decrypt(CK_ULONG a, const CK_BYTE* k, CK_ULONG kl, CK_BYTE_PTR iv,
                               const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override
    {
        return Record("SCB2 CBC", a, k, kl, iv, in, out, len, CK_FALSE, 0);
    }

private:
    CK_RV Record(const char* op, CK_ULONG algId, const CK_BYTE* key, CK_ULONG keyLen,
                 CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL enc,
                 CK_ULONG spare)
    {
        // The call is logged before the result is chosen, so a failing driver still shows up in
        // calls.
        calls.push_back({op, algId, Bytes(key, key + keyLen), iv, Bytes(in, in + len), enc, spare});
        if (cipherResult != CKR_OK)
            return cipherResult;
        // Fills exactly len bytes, so a test can tell driver output from the zeros that Run writes
        // first.
        std::memset(out, 0xC5, len);
        // Bumps the last IV byte: starting from a zeroed 16-byte IV, two CBC calls leave iv[15] at
        // 2.
        if (iv != nullptr)
            ++iv[15];
        return CKR_OK;
    }
};

// The calls one class makes; both classes share the test bodies.
struct Cipher {
    const char* name;
    CK_KEY_TYPE keyType;
    // The algorithm id the driver must receive: 10 for SSF33, 11 for SCB2.
    CK_ULONG algId;
    CK_MECHANISM_TYPE ecb, cbc;
    // Builds an unprepared key object for the given slot id; the fixture uses slot 1.
    std::function<CSecretKeyObj*(CK_SLOT_ID)> make;
    // (key, in, out, IV, CBC rather than ECB, encrypt rather than decrypt)
    std::function<CK_RV(CSecretKeyObj*, const Bytes&, Bytes&, CK_BYTE*, bool, bool)> run;
};

template <class Key>
CK_RV Run(CSecretKeyObj* k, const Bytes& in, Bytes& out, CK_BYTE* iv, bool cbc, bool encrypt)
{
    // The downcast is valid only when k came from the same entry's make.
    Key* key = static_cast<Key*>(k);
    // Output is the input's length, zero-filled, before the key writes into it.
    out.assign(in.size(), 0);
    // Only the CBC calls take the IV; ECB ignores iv, so passing nullptr there is fine.
    if (cbc)
        return encrypt ? key->cbc_Encrypt(in.data(), out.data(), in.size(), iv)
                       : key->cbc_Decrypt(in.data(), out.data(), in.size(), iv);
    return encrypt ? key->ecb_Encrypt(in.data(), out.data(), in.size())
                   : key->ecb_Decrypt(in.data(), out.data(), in.size());
}

const Cipher kCiphers[] = {
    {"SSF33 Obj", CKK_SSF33, 10, CKM_SSF33_ECB, CKM_SSF33_CBC,
     [](CK_SLOT_ID s) { return new CSSF33KeyObj(s); }, Run<CSSF33KeyObj>},
    {"SCB2 Obj", CKK_SCB2, 11, CKM_SCB2_ECB, CKM_SCB2_CBC,
     [](CK_SLOT_ID s) { return new CSCB2KeyObj(s); }, Run<CSCB2KeyObj>},
};

class TokenKeyTest : public ::testing::TestWithParam<Cipher> {
protected:
    // Slot id 1 must match the id passed to make in NewKey.
    TokenKeyTest() : slot(1), token(&slot)
    {
        // Binds the recording driver to the slot state before the slot is registered, so key
        // objects on slot 1 reach it.
        zr_test::StateOf(&slot).token = &token;
        zr_test::RegisterSlot(&slot);
        // The token lists the parameter's ECB mechanism in hardware; PreparationByMechanism shows
        // preparation fails once the list is cleared.
        token.ListHw(GetParam().ecb);
    }
    // Clears the registered slots so each test starts with no bound token and no login.
    ~TokenKeyTest() override { zr_test::ResetSlotDoubles(); }

    std::unique_ptr<CSecretKeyObj> NewKey(const Bytes& value, bool priv = true)
    {
        std::unique_ptr<CSecretKeyObj> k(GetParam().make(1));
        // EXPECT rather than ASSERT, so the key is returned even if a step fails.
        EXPECT_EQ(k->LoadDefaultTemplate(), CKR_OK);
        EXPECT_EQ(Set(*k, CKA_VALUE, value), CKR_OK);
        // Keys are private by default, so operations need userLoggedIn unless priv is false.
        EXPECT_EQ(SetBool(*k, CKA_PRIVATE, priv), CKR_OK);
        return k;
    }

    CK_RV Prepare(CSecretKeyObj& k, CK_MECHANISM_TYPE type, CK_ULONG ivLen = 0)
    {
        // A zeroed IV of up to 32 bytes; with ivLen 0 the mechanism has no parameter at all.
        CK_BYTE iv[32] = {0};
        CK_MECHANISM m = {type, ivLen ? iv : nullptr, ivLen};
        return k.UpdateInternalKey(&m);
    }

    zr_test::SlotDouble slot;
    CCipherToken token;
    // A 16-byte key, the one length both ciphers accept.
    Bytes key = FromHex("00112233445566778899aabbccddeeff");
    // 32 bytes, two 16-byte blocks.
    Bytes data = Bytes(32, 0x3C);
};

TEST_P(TokenKeyTest, TemplateNameAndBlockSize)
{
    auto k = NewKey(key);
    EXPECT_EQ(k->GetObjName(), GetParam().name);
    EXPECT_EQ(ValueOf(*k, CKA_CLASS), Ulong8(CKO_SECRET_KEY));
    EXPECT_EQ(ValueOf(*k, CKA_KEY_TYPE), Ulong8(GetParam().keyType));
    EXPECT_EQ(ValueOf(*k, CKA_ENCRYPT), Bytes{CK_TRUE});
    EXPECT_EQ(ValueOf(*k, CKA_DECRYPT), Bytes{CK_TRUE});
    EXPECT_EQ(ValueOf(*k, CKA_DERIVE), Bytes{CK_FALSE});
    CK_ULONG size = 0;
    // The block size does not depend on the mechanism here, so none is passed.
    EXPECT_EQ(k->GetBlockSize(nullptr, &size), CKR_OK);
    EXPECT_EQ(size, 16u);
}

TEST_P(TokenKeyTest, EachOperationHandsKeyAndDataToTheDriver)
{
    auto k = NewKey(key);
    // The default key is private, so the user must be logged in.
    zr_test::StateOf(&slot).userLoggedIn = true;
    // One preparation with the ECB mechanism serves all four operations below.
    ASSERT_EQ(Prepare(*k, GetParam().ecb), CKR_OK);
    CK_BYTE iv[16] = {0};
    Bytes out;
    for (bool cbc : {false, true}) {
        for (bool enc : {true, false}) {
            SCOPED_TRACE(std::string(cbc ? "cbc " : "ecb ") + (enc ? "encrypt" : "decrypt"));
            // Cleared each round, so exactly one driver call is expected per operation.
            token.calls.clear();
            ASSERT_EQ(GetParam().run(k.get(), data, out, iv, cbc, enc), CKR_OK);
            ASSERT_EQ(token.calls.size(), 1u);
            const auto& c = token.calls[0];
            EXPECT_EQ(c.algId, GetParam().algId);
            EXPECT_EQ(c.key, key);
            EXPECT_EQ(c.in, data);
            EXPECT_EQ(c.encrypt, enc ? CK_TRUE : CK_FALSE);
            EXPECT_EQ(out, Bytes(data.size(), 0xC5));
            if (cbc) {
                EXPECT_EQ(c.iv, iv);  // the caller's IV, which the driver advances
            } else {
                EXPECT_EQ(c.spare, 1u);
            }
        }
    }
    // Both CBC rounds moved the IV by one: 0 to 1, then 1 to 2.
    EXPECT_EQ(iv[15], 2);

    // The driver's answer is passed on as it is.
    token.cipherResult = CKR_TOKEN_STATUS_6F87;
    // Both modes return the driver's code unchanged.
    for (bool cbc : {false, true})
        EXPECT_EQ(GetParam().run(k.get(), data, out, iv, cbc, false), CKR_TOKEN_STATUS_6F87);
}

TEST_P(TokenKeyTest, PreparationByMechanism)
{
    const Cipher& p = GetParam();
    auto k = NewKey(key);
    struct {
        CK_MECHANISM_TYPE type;
        CK_ULONG ivLen;
        CK_RV rv;
    } cases[] = {
        {p.ecb, 0, CKR_OK},
        {p.cbc, 16, CKR_OK},
        {p.cbc + 2, 16, CKR_OK},  // the engine pads
        {p.cbc, 8, CKR_MECHANISM_INVALID},
        {p.cbc, 0, CKR_MECHANISM_INVALID},
        {CKM_DES_ECB, 0, CKR_MECHANISM_INVALID},
        {CKM_SSF33_ECB + CKM_SCB2_ECB - p.ecb, 0, CKR_MECHANISM_INVALID},  // the other cipher
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(Prepare(*k, c.type, c.ivLen), c.rv);
    }
    EXPECT_EQ(k->UpdateInternalKey(nullptr), CKR_ARGUMENTS_BAD);

    // A token without the cipher in hardware refuses any mechanism.
    token.Mechanisms().clear();
    EXPECT_EQ(Prepare(*k, p.cbc, 16), CKR_MECHANISM_INVALID);
    EXPECT_EQ(Prepare(*k, p.ecb), CKR_MECHANISM_INVALID);
    // The mechanism is listed again so the later preparations reach the key checks.
    token.ListHw(p.ecb);

    // A key object without a value.
    std::unique_ptr<CSecretKeyObj> bare(p.make(1));
    // The template is not loaded and no value is set, so preparation reports an incomplete
    // template.
    EXPECT_EQ(Prepare(*bare, p.ecb), CKR_TEMPLATE_INCOMPLETE);

    // Key lengths: 16 for both; SCB2 also takes 8, padded with zeros.
    bool scb2 = p.keyType == CKK_SCB2;
    // A 12-byte key is refused by both ciphers, with different codes.
    EXPECT_EQ(Prepare(*NewKey(Bytes(12, 1)), p.ecb),
              scb2 ? CKR_MECHANISM_PARAM_INVALID : CKR_KEY_SIZE_RANGE);
    // Public, so the run below needs no login.
    auto shortKey = NewKey(FromHex("0102030405060708"), false);
    EXPECT_EQ(Prepare(*shortKey, p.ecb), scb2 ? CKR_OK : CKR_KEY_SIZE_RANGE);
    if (scb2) {
        Bytes out;
        ASSERT_EQ(p.run(shortKey.get(), data, out, nullptr, false, true), CKR_OK);
        // The 8 given bytes are followed by 8 zero bytes, making the 16-byte key the driver sees.
        EXPECT_EQ(token.calls.back().key, FromHex("01020304050607080000000000000000"));
    }
}

TEST_P(TokenKeyTest, PrivateKeysNeedTheUser)
{
    auto priv = NewKey(key, true);
    auto pub = NewKey(key, false);
    // Preparing a private key needs no login; only the operations do.
    ASSERT_EQ(Prepare(*priv, GetParam().ecb), CKR_OK);
    ASSERT_EQ(Prepare(*pub, GetParam().ecb), CKR_OK);
    CK_BYTE iv[16] = {0};
    Bytes out;
    for (bool cbc : {false, true}) {
        for (bool enc : {true, false}) {
            SCOPED_TRACE(std::string(cbc ? "cbc " : "ecb ") + (enc ? "encrypt" : "decrypt"));
            // The refusal comes before any driver command.
            EXPECT_EQ(GetParam().run(priv.get(), data, out, iv, cbc, enc), CKR_USER_NOT_LOGGED_IN);
            EXPECT_TRUE(token.calls.empty());
            EXPECT_EQ(GetParam().run(pub.get(), data, out, iv, cbc, enc), CKR_OK);
            zr_test::StateOf(&slot).userLoggedIn = true;
            EXPECT_EQ(GetParam().run(priv.get(), data, out, iv, cbc, enc), CKR_OK);
            // Logged out again so the next round starts refused.
            zr_test::StateOf(&slot).userLoggedIn = false;
            // One call for the public key and one for the logged-in private key.
            EXPECT_EQ(token.calls.size(), 2u);
            token.calls.clear();
        }
    }
}

TEST_P(TokenKeyTest, LengthsAndAMissingDriver)
{
    // A public key, so no login is needed.
    auto k = NewKey(key, false);
    ASSERT_EQ(Prepare(*k, GetParam().ecb), CKR_OK);
    Bytes out;
    // SCB2 refuses an ECB encryption that is no whole number of blocks itself;
    // SSF33 leaves the lengths to the driver.
    bool scb2 = GetParam().keyType == CKK_SCB2;
    // A failing driver shows whether the length check happened before the driver was reached.
    token.cipherResult = CKR_DATA_LEN_RANGE;
    for (size_t len : {size_t(20), size_t(0)}) {
        token.calls.clear();
        EXPECT_EQ(GetParam().run(k.get(), Bytes(len, 1), out, nullptr, false, true),
                  scb2 ? CKR_ARGUMENTS_BAD : CKR_DATA_LEN_RANGE);
        // SCB2 stops before the driver for both 20 and 0 bytes; SSF33 forwards each length.
        EXPECT_EQ(token.calls.size(), scb2 ? 0u : 1u);
    }

    // Without a driver nothing is computed, and that is no success.
    zr_test::StateOf(&slot).token = nullptr;
    CK_BYTE iv[16] = {0};
    for (bool cbc : {false, true})
        EXPECT_EQ(GetParam().run(k.get(), data, out, iv, cbc, false), CKR_DEVICE_REMOVED);
    // Preparation also needs the driver, so it fails the same way.
    EXPECT_EQ(Prepare(*k, GetParam().ecb), CKR_DEVICE_REMOVED);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, TokenKeyTest, ::testing::ValuesIn(kCiphers),
                         [](const ::testing::TestParamInfo<Cipher>& info) {
                             // Names each instance by its key type, so results show SSF33 or SCB2.
                             return std::string(info.param.keyType == CKK_SSF33 ? "SSF33" : "SCB2");
                         });

}  // namespace
