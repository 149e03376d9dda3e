// An archiver program that does nothing: the whole run's cost without any archiving.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
