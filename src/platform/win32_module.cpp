// The module entry the Windows loader calls. All set-up and tear-down happens in init and quit:
// the loader's lock is held here, so starting or ending threads or sockets is not allowed.
// Shared objects on Linux need no such entry.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
