// What OpenSSL makes on its first use and the host work of the library's
// calls reaches, made once per process under a lock that a fork waits for
// (ForkSafeOnce): a child forked while another thread was making it would
// find OpenSSL's own locks held for good.
#pragma once

// OpenSSL's start-up with its error texts, the calling thread's error state,
// the random generators (the shared primary one and the calling thread's
// public and private ones: SM2 signatures, ciphertexts and point
// multiplications, RSA blinding and key generation draw from them), and the
// methods of RSA key generation. The engine's start calls it.
void FillHostOpenSsl();

// The calling thread's own part, once per thread (FillHostOpenSsl first):
// its error state and its two random generators, made at its first draw
// under a lock that a fork waits for, since making them holds the primary
// generator's lock. Every call of the engine runs it before its work.
void FillThreadHostOpenSsl();

// Held by a thread while it draws from OpenSSL's generators (key generation,
// RSA padding and blinding, SM2's random numbers): every draw of a thread's
// own generator looks at the shared primary one under that one's lock, and a
// child forked meanwhile would find the lock held for good at its first
// draw. A fork waits until no thread holds one (ReadMostlyLock); a thread
// may nest them.
class HostDrawScope {
public:
    HostDrawScope();
    ~HostDrawScope();
    HostDrawScope(const HostDrawScope&) = delete;
    HostDrawScope& operator=(const HostDrawScope&) = delete;
};
