// The security descriptor the temporary copy's own folder gets.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

// Self-relative; its DACL starts kFolderDaclOffset bytes in.
constexpr u32 kFolderSecuritySize = 112;
constexpr u32 kFolderDaclOffset = 20;
extern const u8 kFolderSecurity[kFolderSecuritySize];

}  // namespace stub
