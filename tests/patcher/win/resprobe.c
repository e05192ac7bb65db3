/* Lists the resources of a module as the Windows loader sees them: one line
 * per resource, "TYPE NAME SIZE HASH" (types and names as numbers or names,
 * HASH the FNV-1a of the data in hexadecimal), then the size of dialog 102 in
 * dialog units and the text of string 101 in UTF-8. With no argument the
 * module is the probe itself; else the file named is loaded as a data file.
 * The tests compare this with what the project's own reader finds. */
#include <windows.h>
#include <stdio.h>

static HMODULE module;

static void printKey(LPCWSTR key) {
    if (IS_INTRESOURCE(key)) {
        printf("%u", (unsigned)(ULONG_PTR)key);
    } else {
        char utf8[512];
        WideCharToMultiByte(CP_UTF8, 0, key, -1, utf8, sizeof utf8, NULL, NULL);
        printf("%s", utf8);
    }
}

static BOOL CALLBACK onName(HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param) {
    HRSRC found = FindResourceW(m, name, type);
    DWORD size = found ? SizeofResource(m, found) : 0;
    HGLOBAL loaded = found ? LoadResource(m, found) : NULL;
    const unsigned char* data = loaded ? (const unsigned char*)LockResource(loaded) : NULL;
    unsigned hash = 2166136261u;
    DWORD i;
    for (i = 0; data && i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    printKey(type);
    printf(" ");
    printKey(name);
    printf(" %lu %08x%s\n", (unsigned long)size, hash, data ? "" : " NODATA");
    return TRUE;
}

static BOOL CALLBACK onType(HMODULE m, LPWSTR type, LONG_PTR param) {
    EnumResourceNamesW(m, type, onName, 0);
    return TRUE;
}

int main(int argc, char** argv) {
    if (argc > 1) {
        wchar_t path[MAX_PATH];
        MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, path, MAX_PATH);
        module = LoadLibraryExW(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
        if (!module) {
            printf("LOADFAIL %lu\n", GetLastError());
            return 1;
        }
    } else {
        module = GetModuleHandleW(NULL);
    }
    EnumResourceTypesW(module, onType, 0);
    {
        HRSRC dlg = FindResourceW(module, MAKEINTRESOURCEW(102), (LPCWSTR)RT_DIALOG);
        const unsigned short* t = dlg ? (const unsigned short*)LockResource(LoadResource(module, dlg)) : NULL;
        /* DLGTEMPLATEEX: version, signature, help id, ex style, style, count, x, y, cx, cy. */
        if (t && t[1] == 0xFFFF) printf("DIALOG 102 %ux%u items %u\n", t[11], t[12], t[8]);
    }
    {
        wchar_t text[256];
        char utf8[1024];
        int n = LoadStringW(module, 101, text, 256);
        WideCharToMultiByte(CP_UTF8, 0, text, n >= 0 ? n + 1 : 1, utf8, sizeof utf8, NULL, NULL);
        if (n > 0) printf("STRING 101 %s\n", utf8);
    }
    return 0;
}
