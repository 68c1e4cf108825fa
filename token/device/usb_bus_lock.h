// libusb-0.1 keeps one device list per process and frees the devices that left
// at every usb_find_devices, so the list is rescanned, walked and a device of it
// used (its descriptors read, usb_open) only under this lock. Held for no
// device command and no callback.
#pragma once

#include "thread_mutex.h"

ForkSafeMutex& UsbBusLock();
