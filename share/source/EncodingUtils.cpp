/*
 * Encodes and decodes Base64, turns PEM text into DER through that decoder, and walks the first
 * elements of a DER certificate to its serial number with ReadDerLength and EnterDer. The other
 * functions are separate text helpers: splitting a command line, reversing a byte buffer and
 * grading a password. The DER readers keep every length within the end bound they are given, so
 * nested calls narrow the range from the certificate to tbsCertificate.
 */
#include "EncodingUtils.h"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Finds "-----" in [from, len); -1 when absent.
int FindDashes(const char* text, int from, int len)
{
    for (int i = from; i + 5 <= len; ++i)
        if (memcmp(text + i, "-----", 5) == 0)
            return i;
    return -1;
}

// Reads a DER length at pos (X.690: short form, or long form with up to four
// big-endian octets) and checks that the content fits before end.
bool ReadDerLength(const unsigned char* der, int& pos, int end, int& length)
{
    if (pos >= end)
        return false;
    const unsigned char first = der[pos++];
    if (first < 0x80) {
        length = first;
    } else {
        // In the long form, 82 01 2C gives two octets and a length of 300, which must still fit
        // between pos and end.
        const int octets = first & 0x7F;
        if (octets == 0 || octets > 4 || octets > end - pos)
            return false;
        unsigned long value = 0;
        for (int i = 0; i < octets; ++i)
            value = (value << 8) | der[pos++];
        if (value > static_cast<unsigned long>(end - pos))
            return false;
        length = static_cast<int>(value);
    }
    return length <= end - pos;
}

// Reads the header of the element at pos, which must carry tag; on success pos
// is at its content and contentEnd after it.
bool EnterDer(const unsigned char* der, int& pos, int end, unsigned char tag, int& contentEnd)
{
    int length = 0;
    if (pos >= end || der[pos] != tag)
        return false;
    ++pos;
    if (!ReadDerLength(der, pos, end, length))
        return false;
    contentEnd = pos + length;
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int Base64Encode(char* out, const unsigned char* data, int n)
{
    if (!out)
        return 0;
    int o = 0;
    // Each pass takes three bytes and writes four characters. For n = 4 the second pass has left =
    // 1 and ends with "==", giving 8 characters in all.
    for (int i = 0; data && i < n; i += 3) {
        const int left = n - i;
        const unsigned b0 = data[i];
        const unsigned b1 = left > 1 ? data[i + 1] : 0;
        const unsigned b2 = left > 2 ? data[i + 2] : 0;
        out[o++] = kAlphabet[b0 >> 2];
        out[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[o++] = left > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out[o++] = left > 2 ? kAlphabet[b2 & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

int Base64CharValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    switch (c) {
    case '+':
        return 62;
    case '/':
        return 63;
    case '=':
        // "=" counts as zero bits; Base64Decode drops the bytes it stands for through its padding
        // count.
        return 0;
    case '\n':
    case '\r':
        return -1;
    default:
        return -2;
    }
}

int Base64Decode(unsigned char* out, const char* text, int len)
{
    if (len < 0 || len % 4 != 0 || (len > 0 && (!out || !text)))
        return -1;
    if (len == 0)
        return 0;
    int padding = 0;
    // Only the last group can hold padding. "QUJDRA==" has padding 2, so total is 8 / 4 * 3 - 2 =
    // 4.
    for (int i = len - 1; i >= len - 4 && text[i] == '='; --i)
        ++padding;
    const int total = len / 4 * 3 - padding;
    int o = 0;
    for (int i = 0; i < len; i += 4) {
        // Characters outside the alphabet are not refused here; masking keeps
        // their value in range.
        unsigned v[4];
        for (int j = 0; j < 4; ++j)
            v[j] = static_cast<unsigned>(Base64CharValue(text[i + j])) & 63;
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
            static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)),
            static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]),
        };
        // The o < total bound keeps the padding from writing bytes beyond the decoded length.
        for (int j = 0; j < 3 && o < total; ++j)
            out[o++] = bytes[j];
    }
    return total;
}

int PemToDer(const char* text, int len, unsigned char* out, int capacity)
{
    if (!text || len <= 0)
        return -1;
    int body = 0;
    // With a header present, the body starts after the second run of five dashes, which closes a
    // line such as -----BEGIN X-----. Text without dashes is taken as bare Base64.
    const int header = FindDashes(text, 0, len);
    if (header >= 0) {
        const int headerEnd = FindDashes(text, header + 5, len);
        if (headerEnd < 0)
            return -1;
        body = headerEnd + 5;
    }
    while (body < len && (text[body] == '\n' || text[body] == '\r'))
        ++body;
    // The first body character must be a Base64 character or "=".
    if (body >= len || Base64CharValue(text[body]) < 0)
        return -1;
    // The footer's dashes end the body. Line breaks and other non-Base64 characters just before it
    // are trimmed.
    int end = FindDashes(text, body, len);
    if (end < 0)
        end = len;
    while (end > body && Base64CharValue(text[end - 1]) < 0)
        --end;

    // This bound also counts line breaks, so it is never below the decoded size. A null out
    // returns 0, the same as a capacity that is too small.
    if (!out || capacity < 0 || capacity < static_cast<long long>(end - body) * 3 / 4)
        return 0;
    std::string chars;
    chars.reserve(end - body);
    // Only characters with a value of 0 or above are kept, so line breaks, blanks and other
    // characters are dropped before decoding. A count that is not a multiple of four then fails
    // with -1.
    for (int i = body; i < end; ++i)
        if (Base64CharValue(text[i]) >= 0)
            chars.push_back(text[i]);
    return Base64Decode(out, chars.data(), static_cast<int>(chars.size()));
}

int GetCertSerialNumber(const unsigned char* cert, int len, unsigned char* out, int capacity)
{
    if (!cert)
        return -1;
    if (len < 1 || cert[0] != 0x30)
        return -2;
    int pos = 0, certEnd = 0, tbsEnd = 0;
    // First the Certificate SEQUENCE, then the tbsCertificate SEQUENCE; each call narrows the end
    // bound.
    if (!EnterDer(cert, pos, len, 0x30, certEnd) || !EnterDer(cert, pos, certEnd, 0x30, tbsEnd))
        return -3;
    // The version is an optional explicit [0] element and is skipped whole when present.
    if (pos < tbsEnd && cert[pos] == 0xA0) {
        int versionEnd = 0;
        if (!EnterDer(cert, pos, tbsEnd, 0xA0, versionEnd))
            return -3;
        pos = versionEnd;
    }
    const int serial = pos;
    int serialEnd = 0;
    if (!EnterDer(cert, pos, tbsEnd, 0x02, serialEnd))
        return -3;
    // The size runs from the INTEGER's tag to the end of its content, so 02 01 05 gives 3.
    const int size = serialEnd - serial;
    if (!out)
        return size;
    if (capacity < size)
        return 0;
    memcpy(out, cert + serial, size);
    return size;
}

int SplitCommandLine(const std::string& text, std::vector<std::string>& args)
{
    args.clear();
    if (text.empty())
        return 0;
    size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        if (text[i] == '"') {
            // A quoted argument runs to the next quote, or to the end.
            size_t close = text.find('"', i + 1);
            if (close == std::string::npos)
                close = text.size();
            const std::string arg = text.substr(i + 1, close - i - 1);
            // A quoted argument made only of blanks, or an empty pair of quotes, adds nothing.
            if (arg.find_first_not_of(" \t") != std::string::npos)
                args.push_back(arg);
            // With no closing quote, close equals the text's size, so i moves past the end and the
            // loop stops.
            i = close + 1;
        } else {
            size_t end = i;
            while (end < text.size() && !IsBlank(text[end]))
                ++end;
            // A quote inside an unquoted argument stays part of that argument.
            args.push_back(text.substr(i, end - i));
            i = end;
        }
    }
    // Returns 1 even when the text held only blanks and args is left empty.
    return 1;
}

void ReverseBuffer(unsigned char* buffer, int n)
{
    if (!buffer)
        return;
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const unsigned char t = buffer[i];
        buffer[i] = buffer[j];
        buffer[j] = t;
    }
}

int ClassifyPassword(const char* password, int len)
{
    if (!password || len <= 3)
        return -1;
    bool symbol = false, digit = false, upper = false, lower = false;
    for (int i = 0; i < len; ++i) {
        // Bytes above 126 and control characters count toward no class.
        const unsigned char c = static_cast<unsigned char>(password[i]);
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c >= 'A' && c <= 'Z')
            upper = true;
        else if (c >= 'a' && c <= 'z')
            lower = true;
        else if (c >= 32 && c <= 126)
            symbol = true;  // 32-47, 58-64, 91-96, 123-126: the rest of printable ASCII
    }
    const int classes = symbol + digit + upper + lower;
    // For example, "Ab1!" has four classes and "ab1X" has three including a digit, so both are
    // strong at any length of 4 or more. "abcd12345" has two classes without symbols and is
    // medium; it is strong only when over 16 bytes.
    if (classes == 4 || (classes == 3 && digit))
        return 1;
    if (classes == 3)  // symbols, upper- and lower-case
        return len > 4 ? 1 : 0;
    if (classes == 2 && symbol)
        return len > 8 ? 1 : 0;
    // A password made only of symbols also lands here.
    if (classes == 2 || symbol)
        return len > 16 ? 1 : 0;
    // What remains is a single class of letters or digits, or no class at all: weak up to 16
    // bytes, medium beyond that.
    return len > 16 ? 0 : -1;
}
