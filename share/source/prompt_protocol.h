// What the library and the prompt program showUI_ZR agree on: the program's
// path and codes, its two named pipes, the enciphered PIN block and the files
// the program reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the prompt program shows; the second argument of its command line.
// 1 to 9 are the user-PIN tries left; any value not named here is an empty notice.
enum PromptCode : int32_t {
    kPromptTriesLeftMin = 1,
    kPromptTriesLeftMax = 9,
    kPromptPinLocked = 2048,
    kPromptDeviceRemoved = 2049,
    kPromptPinLenRange = 2050,
    kPromptPinInvalidChars = 2051,
    kPromptVerifyPin = 2052,
    kPromptSetPin = 2053,
    kPromptPressButton = 2054,
    kPromptReplug = 2055,
    kPromptConfirmTransaction = 2056,
    kPromptWait = 2057,
    kPromptChooseFile = 2058,
    kPromptChangePin = 2059,
    // A wrong PIN whose tries left the token did not tell (its counter could
    // not be read).
    kPromptPinWrong = 2060,
};

inline constexpr char kPromptProgramPath[] = ZR_INSTALL_ROOT "/bin/showUI_ZR";

// The environment entry through which the library tells the prompt program
// its caller's process id: a run whose parent is another process (its
// caller died, even before the program could look) has nobody to answer.
inline constexpr char kPromptCallerEnv[] = "ZR_PROMPT_CALLER";

// The pipes' names start with this, in the user's runtime directory
// (runtime_dir.h), so that no other user's object can stand in the way of a
// prompt.
inline constexpr char kPromptFifoName[] = "K5300ZR_QN";

// The cancel answer on a reply pipe is these five bytes without the NUL; the
// library ends a screen by writing them with the NUL on the base pipe.
inline constexpr char kPromptCloseWord[] = "close";
inline constexpr size_t kPromptCancelAnswerLen = 5;
inline constexpr size_t kPromptCloseMessageLen = 6;

// Name of the running mark of the prompt program in the runtime directory.
inline constexpr char kPromptInstanceKey[] = "CBxs33bh1c-v72g-3nul-td31-2t890ou81172";

// Written by the signing application, which must create it private to its
// user (README); read by the prompt program on the same terms.
inline constexpr char kTransactionInfoFile[] = "/tmp/keyInfo";
inline constexpr char kChosenFileName[] = ".qn_chooseFile";
inline constexpr char kWarningTextFile[] = "/opt/quenor/QN_NUVR/warningMsg.txt";

// PIN lengths the dialogs accept, and the PIN block: whole 8-byte blocks, at
// most the old PIN, a line feed and the new PIN.
inline constexpr size_t kPromptPinMinLen = 6;
inline constexpr size_t kPromptPinMaxLen = 16;
inline constexpr size_t kPinBlockUnit = 8;
inline constexpr size_t kPinBlockMaxSize = 40;

// The base pipe, which ends a screen: "<runtime directory>/K5300ZR_QN"; empty
// without a runtime directory.
std::string PromptCloseFifoPath();

// The reply pipe of a slot: the base pipe's path, "_" and the slot; empty
// without a runtime directory.
std::string PromptReplyFifoPath(int64_t slot);

// The answer file of the file chooser: "<runtime directory>/.qn_chooseFile";
// empty without a runtime directory.
std::string PromptChosenFilePath();

// Creates a named pipe for the owning user only. 0 when it was created or an
// entry of that name exists (the open checks judge it); otherwise the errno.
int PromptCreateFifo(const char* path);

// Opens a pipe of ours. Refused (-1, errno EPERM, logged) unless the path is a
// named pipe, not a link, that the effective user owns and that group and
// others cannot reach. flags: O_RDONLY or O_WRONLY, with O_NONBLOCK as wanted;
// O_NOFOLLOW and O_CLOEXEC are added. -1 with the open's errno when it fails.
int PromptOpenFifo(const char* path, int flags);

// Opens a regular file at a fixed name for reading, on the same terms as
// PromptOpenFifo. -1 when it is absent or refused.
int PromptOpenPrivateFile(const char* path);

// Creates or truncates a regular file at a fixed name for writing, owner
// only. An existing entry is truncated only after the checks of
// PromptOpenFifo have passed. -1 when refused or on error.
int PromptCreatePrivateFile(const char* path);

// Enciphers the text, zero-filled to whole 8-byte blocks, block by block with
// DES-EDE3 (ECB) under the build's PromptPinKey. Returns the block length,
// 8 * ceil(len / 8); 0 when len is 0 or the block would exceed outSize or
// kPinBlockMaxSize.
size_t PinBlockEncode(const void* text, size_t len, uint8_t* out, size_t outSize);

// Deciphers the floor(len / 8) whole blocks (a trailing part is ignored) into
// text, which is zero-filled first, and returns the length of the text up to
// its first NUL. -1 when the blocks and a NUL do not fit textSize.
long PinBlockDecode(const uint8_t* block, size_t len, char* text, size_t textSize);

// Clears a buffer that held a PIN or a PIN block; not optimised away.
void PromptWipe(void* buffer, size_t len);
