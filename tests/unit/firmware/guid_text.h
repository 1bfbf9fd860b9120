// GUIDs from and to their registry text form ("5B1B31A1-9562-11D2-8E3F-00A0C969723B"), so tests
// can write a GUID exactly as the UEFI standard prints it, and reports print it the same way.
#pragma once

#include <string>

#include "zimg/efi.h"

namespace fakefw {

// Throws std::invalid_argument on text that is not 8-4-4-4-12 hex digits.
EFI_GUID guid_from_text(const std::string& text);

// The registry text form, upper-case hex digits.
std::string guid_to_text(const EFI_GUID& g);

bool same_guid(const EFI_GUID& a, const EFI_GUID& b);

}  // namespace fakefw
