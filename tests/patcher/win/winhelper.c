/* Helper of the Windows patcher's tests under Wine.
 *   winhelper hold NAME FLAGFILE  creates the named mutex, prints "held" and
 *                                 keeps it until FLAGFILE exists
 *   winhelper window TITLE OUT MS describes the top-level window of that title,
 *                                 waiting for it at most MS milliseconds: its
 *                                 frame and client origin on the screen, the
 *                                 dialog base units of its font, then per control
 *                                 "id class x y width height enabled text"
 *                                 (client pixels), first the title; or "nowindow".
 *                                 The text is written whole to OUT.part, which is
 *                                 then renamed OUT: the test waits for OUT
 *                                 instead of reading a pipe that a Wine process
 *                                 started in the same desktop could keep open
 *   copied as MVNLaunch.exe, run without arguments: writes "launched.txt"
 *   into its working directory (the game launcher a patch run opens). */
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>
#include <wchar.h>
#include <stdlib.h>
#include <string.h>

static void printUtf8(FILE* out, const wchar_t* text) {
    char utf8[2048];
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
    fputs(utf8, out);
}

struct Walk {
    HWND dialog;
    FILE* out;
};

static BOOL CALLBACK onChild(HWND child, LPARAM param) {
    struct Walk* walk = (struct Walk*)param;
    HWND dialog = walk->dialog;
    FILE* out = walk->out;
    wchar_t cls[64], text[512];
    RECT r;
    if (GetParent(child) != dialog) return TRUE;
    text[0] = 0;
    GetClassNameW(child, cls, 64);
    if (lstrcmpiW(cls, PROGRESS_CLASSW) == 0) {
        /* A progress bar has no text: its position and upper bound stand in. */
        DWORD_PTR pos = 0, high = 0;
        SendMessageTimeoutW(child, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &pos);
        SendMessageTimeoutW(child, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, 2000, &high);
        swprintf(text, 512, L"%u/%u", (unsigned)pos, (unsigned)high);
    } else {
        /* WM_GETTEXT reaches the control's own text also in another process. */
        SendMessageTimeoutW(child, WM_GETTEXT, 512, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, NULL);
    }
    GetWindowRect(child, &r);
    MapWindowPoints(NULL, dialog, (POINT*)&r, 2);
    fprintf(out, "control %d ", GetDlgCtrlID(child));
    printUtf8(out, cls);
    fprintf(out, " %ld %ld %ld %ld %d ", r.left, r.top, r.right - r.left, r.bottom - r.top,
            IsWindowEnabled(child) ? 1 : 0);
    printUtf8(out, text);
    fprintf(out, "\n");
    return TRUE;
}

static int describeWindow(FILE* out, const char* titleAnsi, int waitMs) {
    wchar_t title[512], text[512];
    HWND dialog;
    HDC dc;
    HFONT font;
    SIZE size;
    TEXTMETRICW metrics;
    POINT origin = {0, 0};
    RECT client;
    struct Walk walk;
    DWORD start = GetTickCount();
    MultiByteToWideChar(CP_ACP, 0, titleAnsi, -1, title, 512);
    while (!(dialog = FindWindowW(NULL, title)) && GetTickCount() - start < (DWORD)waitMs) Sleep(50);
    if (!dialog) {
        fprintf(out, "nowindow\n");
        return 1;
    }
    GetWindowTextW(dialog, text, 512);
    fprintf(out, "title ");
    printUtf8(out, text);
    fprintf(out, "\n");
    GetWindowRect(dialog, &client);
    fprintf(out, "window %ld %ld %ld %ld\n", client.left, client.top, client.right - client.left,
            client.bottom - client.top);
    ClientToScreen(dialog, &origin);
    GetClientRect(dialog, &client);
    fprintf(out, "client %ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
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
    fprintf(out, "base %ld %ld\n", (size.cx / 26 + 1) / 2, metrics.tmHeight);
    walk.dialog = dialog;
    walk.out = out;
    EnumChildWindows(dialog, onChild, (LPARAM)&walk);
    return 0;
}

static int describeTo(const char* title, const char* path, int waitMs) {
    char part[MAX_PATH + 8];
    FILE* out;
    int rc;
    snprintf(part, sizeof part, "%s.part", path);
    out = fopen(part, "w");
    if (!out) return 2;
    rc = describeWindow(out, title, waitMs);
    fclose(out);
    return MoveFileExA(part, path, MOVEFILE_REPLACE_EXISTING) ? rc : 2;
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
    if (argc == 5 && strcmp(argv[1], "window") == 0) return describeTo(argv[2], argv[3], atoi(argv[4]));
    if (argc == 1) {
        FILE* f = fopen("launched.txt", "w");
        if (f) {
            fputs("launched\n", f);
            fclose(f);
        }
        return 0;
    }
    fputs("usage: winhelper hold NAME FLAGFILE | window TITLE OUT MS\n", stderr);
    return 2;
}
