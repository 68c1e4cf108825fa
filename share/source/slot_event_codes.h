// Slot event codes. The monitor raises the first two; the slots and the
// object store raise the others. Kept apart from the monitor so that a layer
// that only raises events does not depend on the USB monitor.
#pragma once

#include <cstdint>

enum : uint32_t {
    HV_EVENT_TOKEN_INSERTED = 1,
    HV_EVENT_TOKEN_REMOVED = 2,
    HV_EVENT_OBJ_CREATE = 3,
    HV_EVENT_OBJ_DELETE = 4,
    HV_EVENT_OBJ_UPDATE = 5,
    HV_EVENT_PIN_CHANGED = 6,
    HV_EVENT_PIN_BLOCKED = 7,
    HV_EVENT_TOKEN_NAME = 8,
    HV_EVENT_READ_BEGIN = 256,
    HV_EVENT_READ_END = 257,
    HV_EVENT_READ_ERR = 258,
    HV_EVENT_WRITE_BEGIN = 259,
    HV_EVENT_WRITE_END = 260,
    HV_EVENT_WRITE_ERR = 261,
    HV_EVENT_GEN_KEYPAIR_BEGIN = 262,
    HV_EVENT_GEN_KEYPAIR_END = 263,
    HV_EVENT_GEN_KEYPAIR_ERR = 264,
    HV_EVENT_TOKEN_LOWINIT_BEGIN = 265,
    HV_EVENT_TOKEN_LOWINIT_END = 266,
    HV_EVENT_TOKEN_LOWINIT_ERR = 267,
    HV_EVENT_TOKEN_INIT_BEGIN = 268,
    HV_EVENT_TOKEN_INIT_END = 269,
    HV_EVENT_TOKEN_INIT_ERR = 270,
};
