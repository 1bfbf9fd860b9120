// Secure Boot state from the firmware's "SecureBoot" and "SetupMode" variables and the
// run-time state that a chaining boot loader leaves in "MokSBStateRT".
#include "inputs/secure_boot.h"

#include "console/console.h"
#include "core/entry.h"

namespace zimg {

namespace {

constexpr EFI_GUID MOK_VARIABLE_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Reads a 1-byte variable; a failed read leaves the value 0.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, uint8_t* value) {
    UINTN data_size = 1;
    return system_table->RuntimeServices->GetVariable(name, vendor, attributes, &data_size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
    uint8_t secure_boot = 0;
    EFI_STATUS status = read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    // Firmware without the variable has no Secure Boot at all.
    if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
    if (EFI_ERROR(status)) {
        (void)print_log_message(LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }

    // Read whatever "SecureBoot" holds; a failed read only leans towards enabled.
    uint8_t setup_mode = 0;
    (void)read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);

    if (secure_boot == 0) return SECURE_BOOT_DISABLED;
    if (setup_mode == 1) return SECURE_BOOT_DISABLED;

    // A boot loader that switched validation off leaves a volatile "MokSBStateRT" of 1; a
    // non-volatile copy could have been planted before this boot and is not believed.
    uint8_t mok_state = 0;
    UINT32 attributes = 0;
    status = read_byte_variable(u"MokSBStateRT", &MOK_VARIABLE_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return SECURE_BOOT_DISABLED;

    (void)print_log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

}  // namespace zimg
