// Byte buffers, bounded readers and hex text for the token simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tokensim {

using Bytes = std::vector<uint8_t>;

// Thrown by ByteReader when a record is shorter than its fields say.
struct ShortRecord : std::runtime_error {
    ShortRecord() : std::runtime_error("record too short") {}
};

class ByteWriter {
public:
    void U8(uint8_t v) { b_.push_back(v); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    void U32(uint32_t v)
    {
        U16(uint16_t(v));
        U16(uint16_t(v >> 16));
    }
    void U64(uint64_t v)
    {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void Raw(const uint8_t* p, size_t n) { b_.insert(b_.end(), p, p + n); }
    void Raw(const Bytes& v) { b_.insert(b_.end(), v.begin(), v.end()); }
    // Length-prefixed blob (32-bit length).
    void Blob(const Bytes& v)
    {
        U32(uint32_t(v.size()));
        Raw(v);
    }
    void Str(const std::string& s)
    {
        U32(uint32_t(s.size()));
        b_.insert(b_.end(), s.begin(), s.end());
    }
    Bytes& Data() { return b_; }

private:
    Bytes b_;
};

// Little-endian reader that never reads past its end.
class ByteReader {
public:
    ByteReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    explicit ByteReader(const Bytes& b) : p_(b.data()), n_(b.size()) {}
    uint8_t U8()
    {
        Need(1);
        return p_[pos_++];
    }
    uint16_t U16()
    {
        uint16_t lo = U8();
        return uint16_t(lo | (U8() << 8));
    }
    uint32_t U32()
    {
        uint32_t lo = U16();
        return lo | (uint32_t(U16()) << 16);
    }
    uint64_t U64()
    {
        uint64_t lo = U32();
        return lo | (uint64_t(U32()) << 32);
    }
    Bytes Raw(size_t n)
    {
        Need(n);
        Bytes v(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return v;
    }
    Bytes Blob() { return Raw(U32()); }
    std::string Str()
    {
        Bytes v = Blob();
        return std::string(v.begin(), v.end());
    }
    size_t Left() const { return n_ - pos_; }

private:
    void Need(size_t n) const
    {
        if (n > n_ - pos_)
            throw ShortRecord();
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Parses an even number of hex digits; false on any other character.
inline bool FromHex(const std::string& s, Bytes* out)
{
    if (s.size() % 2)
        return false;
    Bytes v;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = -1, lo = -1;
        for (int k = 0; k < 2; ++k) {
            char c = s[i + k];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0)
                return false;
            (k ? lo : hi) = d;
        }
        v.push_back(uint8_t(hi << 4 | lo));
    }
    *out = std::move(v);
    return true;
}

inline uint16_t BigEndian16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace tokensim
