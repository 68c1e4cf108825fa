// File system of the simulated tokens: directories and binary files, and for
// the first family a key file per directory, as its create-file and
// install-key commands lay them out.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "apdu.h"
#include "bytes.h"

namespace tokensim {
namespace fs15 {

// Key types, as install-key records and key-update usages name them.
enum KeyType : uint8_t {
    kKeyManagement = 0x03,
    kPin = 0x09,
    kSm2Private = 0x13,
    kSm2Public = 0x1B,
    kRsaPrivate = 0x22,
    kRsaPublic = 0x2A,
    kSsf33Key = 0x30,
    kScb2Key = 0x32,
};

// The access byte that asks for the verified user PIN; other access bytes
// leave the file open.
constexpr uint8_t kAccessUser = 0x34;
// Attribute byte 0 of a key file.
constexpr uint8_t kKeyFileType = 0x80;

struct Key {
    uint8_t type = 0;
    uint8_t id = 0;
    std::array<uint8_t, 6> attrs{};
    uint16_t area = 0;    // declared length of the value area
    uint8_t counter = 0;  // PIN keys: maximum tries (high nibble), tries left (low)
    Bytes value;
};

struct Node {
    uint16_t fid = 0;
    bool dir = false;
    std::array<uint8_t, 6> attrs{};  // directories use the first two
    // Directories.
    std::array<uint8_t, 16> name{};
    std::array<uint8_t, 16> fsKey{};
    std::vector<std::unique_ptr<Node>> children;
    // Files.
    uint16_t size = 0;
    Bytes data;
    std::vector<Key> keys;  // key file only
    Node* parent = nullptr;

    bool IsKeyFile() const { return !dir && attrs[0] == kKeyFileType; }
    uint8_t ReadAccess() const { return attrs[2]; }
    uint8_t WriteAccess() const { return attrs[3]; }
    Node* Child(uint16_t id) const;
    Node* KeyFile() const;
    Key* FindKey(uint8_t type, uint8_t id) const;
    Node* Add(std::unique_ptr<Node> child);
};

// Bytes of file data a token holds.
constexpr size_t kCapacity = 128 * 1024;

// A directory whose 16-byte name equals the given name up to trailing zeros.
Node* FindDirByName(Node* root, const Bytes& name);
// What SELECT by file id finds from the current directory: the master file,
// the current directory, its files and directories, its parent and the
// parent's directories. nullptr when none.
Node* Resolve(Node* mf, Node* cur, uint16_t fid);
// Bytes of file data under root, and what is left of the capacity.
size_t UsedBytes(const Node* root);
size_t FreeBytes(const Node* mf);
// The answer to SELECT, ending with the file size (a directory: the free
// bytes of the token): 62 0B 82 01 t 83 02 fid 80 02 size (t = 01, or 08 for
// a key file) or 62 1D 82 01 38 83 02 fid 84 10 name 80 02 free.
Bytes Fci(const Node& node, size_t freeBytes);

// The file SELECT names: by id (00 A4 00 00, 2 bytes) from the current
// directory, or a directory by name (00 A4 04 00, 1 to 16 bytes). 9000 with
// *target, else the status word.
uint16_t FindSelected(const Apdu& a, Node* mf, Node* cur, Node** target);
// READ BINARY and UPDATE BINARY of the selected file at offset P1 P2: Le (or
// data) required, 6986 without a file, 6981 on a key file, 6982 when the
// file asks for the user PIN and userOk is false, 6B00 past the end.
Bytes ReadBinary(const Apdu& a, const Node* file, bool userOk);
Bytes UpdateBinary(const Apdu& a, Node* file, bool userOk, bool* changed);

void SaveTree(const Node& node, ByteWriter& w);
std::unique_ptr<Node> LoadTree(ByteReader& r, Node* parent, int depth);

}  // namespace fs15
}  // namespace tokensim
