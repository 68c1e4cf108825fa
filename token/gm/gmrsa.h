// RSA with keys the caller holds, computed on the host. The device handle
// is not used: these work without a connected device.
#ifndef ZR_GMRSA_H
#define ZR_GMRSA_H

#include "gm_imp.h"

SKF_BODY(GenExtRSAKey)
SKF_BODY(ExtRSAPubKeyOperation)
SKF_BODY(ExtRSAPriKeyOperation)

#endif
