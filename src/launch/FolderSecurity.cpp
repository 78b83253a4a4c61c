// The security of the temporary copy's own folder, in a file of its own so
// that the contract suite can set it on Windows as the stub does.
#include "launch/FolderSecurity.h"

namespace stub {

// The security of the copy's folder, a self-relative descriptor:
//   D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1300A9;;;OW)(A;OIIO;0x1300A9;;;OW)
// Administrators and SYSTEM have full control of the folder and of what it
// holds. The owner, named through OWNER RIGHTS (which also takes away an
// owner's implicit right to change the DACL), may list, traverse and delete
// the folder itself, and read, run and delete what it holds, but add nothing:
// no DLL can be put beside an installer that runs elevated. Protected, so
// that nothing is inherited from the temporary folder above.
alignas(4) extern const u8 kFolderSecurity[kFolderSecuritySize] = {
    // Revision 1; SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT; no
    // owner, group or SACL; the DACL at 20.
    1, 0, 0x04, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    // The DACL: revision 2, 92 bytes, 4 ACEs.
    2, 0, 92, 0, 4, 0, 0, 0,
    // Allowed, OBJECT_INHERIT | CONTAINER_INHERIT, FILE_ALL_ACCESS: S-1-5-32-544.
    0, 0x03, 24, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,
    // The same for S-1-5-18.
    0, 0x03, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
    // Allowed, not inherited, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | DELETE:
    // S-1-3-4, for the folder itself.
    0, 0x00, 20, 0, 0xA9, 0x00, 0x13, 0x00, 1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
    // The same, OBJECT_INHERIT | INHERIT_ONLY: for the files in it.
    0, 0x09, 20, 0, 0xA9, 0x00, 0x13, 0x00, 1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
};
}  // namespace stub
