/*
 * Reports whether the library is initialised by asking the environment's PKCS#11 record.
 */
#include "p11_init_state.h"

#include "p11_env.h"

bool IsCryptokiInitialized() { return GetHVCSP11Env()->GetP11Env()->IsInitialized(); }
