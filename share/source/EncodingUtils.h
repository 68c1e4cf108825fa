// Certificate and text helpers: Base64, PEM to DER, the serial number of a
// DER certificate, command-line splitting and a password-strength classifier.
#pragma once

#include <string>
#include <vector>

// Writes the Base64 text (RFC 4648, "=" padding, no line breaks) and a NUL;
// out must hold 4 * ((n + 2) / 3) + 1 bytes. The number of characters.
int Base64Encode(char* out, const unsigned char* data, int n);
// 0..63 for a Base64 character, 0 for "=", -1 for a line feed or carriage
// return, -2 for anything else.
int Base64CharValue(char c);
// Decodes whole groups of four characters; the number of bytes written, or -1
// when the length is not a multiple of 4.
int Base64Decode(unsigned char* out, const char* text, int len);
// Decodes the Base64 body of a PEM text; the number of bytes, 0 when capacity
// is too small, -1 for a malformed text.
int PemToDer(const char* text, int len, unsigned char* out, int capacity);
// Copies the serialNumber INTEGER element (tag, length and value) of a DER
// X.509 certificate; with a null out only its size. 0 when capacity is too
// small, -1 for a null certificate, -2 when it does not start with a SEQUENCE,
// -3 when the expected elements are missing.
int GetCertSerialNumber(const unsigned char* cert, int len, unsigned char* out, int capacity);
// Splits at blanks and tabs; "quoted text" is one argument. 0 for an empty text.
int SplitCommandLine(const std::string& text, std::vector<std::string>& args);
void ReverseBuffer(unsigned char* buffer, int n);
// -1 weak, 0 medium, 1 strong.
int ClassifyPassword(const char* password, int len);
