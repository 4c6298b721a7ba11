#pragma once

#include <array>
#include <cstdint>

/** The maker's identifiers, set at configure time (KV_SYSEX_MANUFACTURER_ID and
    KV_USB_VENDOR_ID in the CMake cache) so that a build for the real hardware changes one value.
*/
inline constexpr std::array<std::uint8_t, 3> kKvManufacturerId { KV_SYSEX_MANUFACTURER_ID };
inline constexpr std::uint16_t kKvUsbVendorId = KV_USB_VENDOR_ID;

static_assert (kKvManufacturerId[0] < 0x80 && kKvManufacturerId[1] < 0x80 && kKvManufacturerId[2] < 0x80,
               "A system-exclusive manufacturer ID is made of 7-bit bytes");
