/*
 * Implements the token file tree: lookups by id, key file and name, what SELECT finds and the FCI
 * it answers, used and free bytes, READ and UPDATE BINARY with access checks, and saving and
 * loading. Each node owns its children through unique_ptr, while parent is a raw back-pointer set
 * by Add and LoadTree, so the pointers returned stay valid only while the tree holding them lives.
 * SELECT runs through FindSelected into Resolve or FindDirByName, and the caller builds Fci with
 * FreeBytes. SaveTree and LoadTree handle fields in the same order, so a change to one must be
 * matched in the other.
 */
#include "fs15.h"

#include <algorithm>

namespace tokensim {
namespace fs15 {

// The first child with this id wins, so a later child with the same id is never found.
Node* Node::Child(uint16_t id) const
{
    for (const auto& c : children) {
        if (c->fid == id)
            return c.get();
    }
    return nullptr;
}

Node* Node::KeyFile() const
{
    for (const auto& c : children) {
        if (c->IsKeyFile())
            return c.get();
    }
    return nullptr;
}

// Searches only this directory's own key file, never a parent's.
Key* Node::FindKey(uint8_t type, uint8_t id) const
{
    Node* kf = KeyFile();
    if (!kf)
        return nullptr;
    for (Key& k : kf->keys) {
        if (k.type == type && k.id == id)
            return &k;
    }
    return nullptr;
}

Node* Node::Add(std::unique_ptr<Node> child)
{
    // Set before the move, while child still holds the node.
    child->parent = this;
    children.push_back(std::move(child));
    return children.back().get();
}

Node* FindDirByName(Node* root, const Bytes& name)
{
    if (!root || !root->dir)
        return nullptr;
    // A name over 16 bytes cannot match this directory, but the search still goes on through the
    // children.
    if (name.size() <= 16) {
        // Matches when the given bytes open the name and every remaining byte is zero; for
        // example, the 3 bytes 41 42 43 match a name of 41 42 43 followed by 13 zeros.
        bool same = std::equal(name.begin(), name.end(), root->name.begin()) &&
                    std::all_of(root->name.begin() + static_cast<long>(name.size()),
                                root->name.end(), [](uint8_t b) { return b == 0; });
        if (same)
            return root;
    }
    // Depth-first, parent before children; the first hit is returned.
    for (const auto& c : root->children) {
        if (Node* hit = FindDirByName(c.get(), name))
            return hit;
    }
    return nullptr;
}

Node* Resolve(Node* mf, Node* cur, uint16_t fid)
{
    // 3F00 reaches the master file even when there is no current directory.
    if (fid == 0x3F00)
        return mf;
    if (!cur)
        return nullptr;
    Node* parent = cur->parent;
    Node* sibling = parent ? parent->Child(fid) : nullptr;
    // Checked in this order: the current node, its child, its parent, then a sibling, but only a
    // sibling directory; a sibling file is not found.
    return cur->fid == fid                ? cur
           : cur->Child(fid)              ? cur->Child(fid)
           : parent && parent->fid == fid ? parent
           : sibling && sibling->dir      ? sibling
                                          : nullptr;
}

// The min keeps the subtraction from wrapping if more than the capacity is in use.
size_t FreeBytes(const Node* mf) { return kCapacity - std::min(kCapacity, UsedBytes(mf)); }

Bytes Fci(const Node& n, size_t freeBytes)
{
    Bytes f;
    auto put16 = [&f](size_t v) {
        f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    };
    if (n.dir) {
        // 1D is 29, the bytes after it: 3 for 82, 4 for 83, 18 for 84 with the name, 4 for 80; the
        // file form's 0B is 11 by the same count.
        f = {0x62, 0x1D, 0x82, 0x01, 0x38, 0x83, 0x02};
        put16(n.fid);
        f.push_back(0x84);
        f.push_back(0x10);
        f.insert(f.end(), n.name.begin(), n.name.end());
        f.push_back(0x80);
        f.push_back(0x02);
        // The field has two bytes; 128 KiB is over FFFF, so a nearly empty token reports FFFF.
        put16(std::min<size_t>(0xFFFF, freeBytes));
    } else {
        f = {0x62, 0x0B, 0x82, 0x01, uint8_t(n.IsKeyFile() ? 0x08 : 0x01), 0x83, 0x02};
        put16(n.fid);
        f.push_back(0x80);
        f.push_back(0x02);
        put16(n.size);  // the size ends the answer
    }
    return f;
}

size_t UsedBytes(const Node* root)
{
    if (!root)
        return 0;
    // Directories add nothing themselves; a key file adds its declared size, though it holds no
    // data.
    size_t n = root->dir ? 0 : root->size;
    for (const auto& c : root->children)
        n += UsedBytes(c.get());
    return n;
}

uint16_t FindSelected(const Apdu& a, Node* mf, Node* cur, Node** target)
{
    *target = nullptr;
    if (a.p1 == 0x00 && a.p2 == 0x00) {
        if (a.data.size() != 2)
            return kSwWrongLength;
        // Without a master file the target stays null and the answer is 6A82-style file-not-found.
        if (mf)
            *target = Resolve(mf, cur, BigEndian16(a.data.data()));
    } else if (a.p1 == 0x04 && a.p2 == 0x00) {
        if (a.data.empty() || a.data.size() > 16)
            return kSwWrongLength;
        *target = FindDirByName(mf, a.data);
    } else {
        return kSwWrongP1P2;
    }
    return *target ? kSwOk : kSwFileNotFound;
}

namespace {

// Only the user access byte closes a file; any other value leaves it open.
bool Allowed(uint8_t access, bool userOk) { return access != kAccessUser || userOk; }

}  // namespace

Bytes ReadBinary(const Apdu& a, const Node* file, bool userOk)
{
    if (!a.data.empty() || !a.hasLe)
        return Answer(kSwWrongLength);
    if (!file)
        return Answer(kSwNoCurrentFile);
    if (file->IsKeyFile())
        return Answer(kSwNotFileStructure);
    if (!Allowed(file->ReadAccess(), userOk))
        return Answer(kSwSecurity);
    // Offset P1 P2 = 01 10 is 272; with Le 16 the file must hold at least 288 bytes.
    size_t off = size_t(a.p1) << 8 | a.p2;
    if (off + a.le > file->size)
        return Answer(kSwOutOfRange);
    return Answer(Bytes(file->data.begin() + static_cast<long>(off),
                        file->data.begin() + static_cast<long>(off + a.le)),
                  kSwOk);
}

Bytes UpdateBinary(const Apdu& a, Node* file, bool userOk, bool* changed)
{
    *changed = false;
    if (a.data.empty() || a.hasLe)
        return Answer(kSwWrongLength);
    if (!file)
        return Answer(kSwNoCurrentFile);
    if (file->IsKeyFile())
        return Answer(kSwNotFileStructure);
    if (!Allowed(file->WriteAccess(), userOk))
        return Answer(kSwSecurity);
    size_t off = size_t(a.p1) << 8 | a.p2;
    if (off + a.data.size() > file->size)
        return Answer(kSwOutOfRange);
    // Writes in place; a file never grows beyond its declared size.
    std::copy(a.data.begin(), a.data.end(), file->data.begin() + static_cast<long>(off));
    *changed = true;
    return Answer(kSwOk);
}

void SaveTree(const Node& node, ByteWriter& w)
{
    w.U16(node.fid);
    w.U8(node.dir);
    w.Raw(node.attrs.data(), node.attrs.size());
    w.Raw(node.name.data(), node.name.size());
    w.Raw(node.fsKey.data(), node.fsKey.size());
    w.U16(node.size);
    w.Blob(node.data);
    w.U16(static_cast<uint16_t>(node.keys.size()));
    for (const Key& k : node.keys) {
        w.U8(k.type);
        w.U8(k.id);
        w.Raw(k.attrs.data(), k.attrs.size());
        w.U16(k.area);
        w.U8(k.counter);
        w.Blob(k.value);
    }
    w.U16(static_cast<uint16_t>(node.children.size()));
    for (const auto& c : node.children)
        SaveTree(*c, w);
}

std::unique_ptr<Node> LoadTree(ByteReader& r, Node* parent, int depth)
{
    // Bounds the recursion; a record nested too deep is rejected the same way as a short one.
    if (depth > 8)
        throw ShortRecord();
    auto n = std::make_unique<Node>();
    n->parent = parent;
    n->fid = r.U16();
    n->dir = r.U8() != 0;
    Bytes a = r.Raw(6), name = r.Raw(16), key = r.Raw(16);
    std::copy(a.begin(), a.end(), n->attrs.begin());
    std::copy(name.begin(), name.end(), n->name.begin());
    std::copy(key.begin(), key.end(), n->fsKey.begin());
    n->size = r.U16();
    n->data = r.Blob();
    // A file must carry exactly its declared size of data, and a key file none, so that reads and
    // writes stay inside data.
    if (!n->dir && n->data.size() != (n->IsKeyFile() ? 0 : n->size))
        throw ShortRecord();
    for (uint16_t i = r.U16(); i > 0; --i) {
        Key k;
        k.type = r.U8();
        k.id = r.U8();
        Bytes ka = r.Raw(6);
        std::copy(ka.begin(), ka.end(), k.attrs.begin());
        k.area = r.U16();
        k.counter = r.U8();
        k.value = r.Blob();
        n->keys.push_back(std::move(k));
    }
    for (uint16_t i = r.U16(); i > 0; --i)
        n->children.push_back(LoadTree(r, n.get(), depth + 1));
    return n;
}

}  // namespace fs15
}  // namespace tokensim
