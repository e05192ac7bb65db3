/* Helper of the Windows patcher's tests under Wine.
 *   winhelper hold NAME FLAGFILE  creates the named mutex, prints "held" and
 *                                 keeps it until FLAGFILE exists
 *   winhelper window TITLE        describes the top-level window of that title:
 *                                 its frame and client origin on the screen, the dialog
 *                                 base units of its font, then per control
 *                                 "id class x y width height enabled text"
 *                                 (client pixels), first the title
 *   copied as MVNLaunch.exe, run without arguments: writes "launched.txt"
 *   into its working directory (the game launcher a patch run opens). */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static void printUtf8(const wchar_t* text) {
    char utf8[2048];
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
    fputs(utf8, stdout);
}

static BOOL CALLBACK onChild(HWND child, LPARAM param) {
    HWND dialog = (HWND)param;
    wchar_t cls[64], text[512];
    RECT r;
    if (GetParent(child) != dialog) return TRUE;
    GetClassNameW(child, cls, 64);
    /* WM_GETTEXT reaches the control's own text also in another process. */
    text[0] = 0;
    SendMessageTimeoutW(child, WM_GETTEXT, 512, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, NULL);
    GetWindowRect(child, &r);
    MapWindowPoints(NULL, dialog, (POINT*)&r, 2);
    printf("control %d ", GetDlgCtrlID(child));
    printUtf8(cls);
    printf(" %ld %ld %ld %ld %d ", r.left, r.top, r.right - r.left, r.bottom - r.top, IsWindowEnabled(child) ? 1 : 0);
    printUtf8(text);
    printf("\n");
    return TRUE;
}

static int describeWindow(const char* titleAnsi) {
    wchar_t title[512], text[512];
    HWND dialog;
    HDC dc;
    HFONT font;
    SIZE size;
    TEXTMETRICW metrics;
    POINT origin = {0, 0};
    RECT client;
    int i;
    MultiByteToWideChar(CP_ACP, 0, titleAnsi, -1, title, 512);
    for (i = 0; i < 100 && !(dialog = FindWindowW(NULL, title)); ++i) Sleep(100);
    if (!dialog) {
        printf("nowindow\n");
        return 1;
    }
    GetWindowTextW(dialog, text, 512);
    printf("title ");
    printUtf8(text);
    printf("\n");
    GetWindowRect(dialog, &client);
    printf("window %ld %ld %ld %ld\n", client.left, client.top, client.right - client.left, client.bottom - client.top);
    ClientToScreen(dialog, &origin);
    GetClientRect(dialog, &client);
    printf("client %ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
    /* Base units as the dialog manager takes them from the font of the
     * resource, 9-point "宋体" (a font handle of the patcher cannot be used here). */
    dc = GetDC(dialog);
    font = CreateFontW(-MulDiv(9, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, 0, 0, 0, 0, L"\x5B8B\x4F53");
    SelectObject(dc, font);
    GetTextMetricsW(dc, &metrics);
    GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &size);
    ReleaseDC(dialog, dc);
    DeleteObject(font);
    printf("base %ld %ld\n", (size.cx / 26 + 1) / 2, metrics.tmHeight);
    EnumChildWindows(dialog, onChild, (LPARAM)dialog);
    return 0;
}

static int hold(const char* name, const char* flag) {
    wchar_t wide[256];
    HANDLE mutex;
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 256);
    mutex = CreateMutexW(NULL, TRUE, wide);
    if (!mutex) return 1;
    printf("held\n");
    fflush(stdout);
    while (GetFileAttributesA(flag) == INVALID_FILE_ATTRIBUTES) Sleep(50);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "window") == 0) return describeWindow(argv[2]);
    if (argc == 1) {
        FILE* f = fopen("launched.txt", "w");
        if (f) {
            fputs("launched\n", f);
            fclose(f);
        }
        return 0;
    }
    fputs("usage: winhelper hold NAME FLAGFILE | window TITLE\n", stderr);
    return 2;
}
