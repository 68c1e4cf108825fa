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
