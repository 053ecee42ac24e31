// Reads the version resource of a built plug-in back the way Windows' file
// properties do (GetFileVersionInfoW, VerQueryValueW) and compares it with
// the version the build was given.
//
//   version_resource_test.exe FILE VERSION A.B.C.D
//
// VERSION is the expected FileVersion and ProductVersion string, A.B.C.D the
// expected numeric file and product versions. Prints each value read; exits
// with 1 on a difference.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// Loads a file's version resource into one memory block, then queries that block for the fixed
// numeric fields, the translation table and a set of named strings. The table's first entry
// supplies the language and code page from which each string's path is built, so it has to be read
// before the strings. A missing resource, fixed block or table ends the run at once, since later
// steps depend on them. Differences in single values are only counted here, so one run reports
// them all, and the count decides the exit code at the end.
static int failures = 0;

static void Expect(bool condition, const char* what)
{
    if (!condition)
    {
        std::printf("FAIL: %s\n", what);
        ++failures;
    }
}

// Each char is widened by itself with no code page conversion, which gives the right character
// only for ASCII.
static std::wstring Widen(const char* text)
{
    return std::wstring(text, text + std::char_traits<char>::length(text));   // ASCII arguments
}

// Any UTF-16 unit of 128 or above becomes '?', so the output stays ASCII and such a character
// still shows up as a difference from plain ASCII text.
static std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; *text; ++text)
        out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::printf("usage: version_resource_test FILE VERSION A.B.C.D\n");
        return 2;
    }
    // A path of the build machine: Wine's drive Z: is its root.
    std::wstring file = Widen(argv[1]);
    // This must run before the slashes are turned, as it recognises the path by its leading '/':
    // /tmp/a.asi becomes Z:/tmp/a.asi, then Z:\tmp\a.asi.
    if (!file.empty() && file[0] == L'/')
        file = L"Z:" + file;
    for (wchar_t& c : file)
        if (c == L'/')
            c = L'\\';
    const std::string version = argv[2];
    const std::string numbers = argv[3];

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
    {
        std::printf("FAIL: %s has no version resource (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    // VerQueryValueW hands out pointers into this block, so it must stay alive and unresized while
    // fixed, translations and the string values are in use.
    std::vector<char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
    {
        std::printf("FAIL: GetFileVersionInfoW failed for %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }

    // The numbers, and what kind of file the resource says this is.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
    {
        std::printf("FAIL: no fixed file information\n");
        return 1;
    }
    char fileVersion[64], productVersion[64];
    std::snprintf(fileVersion, sizeof fileVersion, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
                  LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    std::snprintf(productVersion, sizeof productVersion, "%u.%u.%u.%u", HIWORD(fixed->dwProductVersionMS),
                  LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                  LOWORD(fixed->dwProductVersionLS));
    std::printf("file version (numbers): %s\nproduct version (numbers): %s\n", fileVersion, productVersion);
    Expect(fixed->dwSignature == VS_FFI_SIGNATURE, "the fixed information's signature");
    Expect(fileVersion == numbers, "the numeric file version");
    Expect(productVersion == numbers, "the numeric product version");
    Expect(fixed->dwFileType == VFT_DLL, "the file type is not a DLL");

    // The strings of the first language listed (US English, Unicode).
    struct Translation { WORD language, codePage; };
    Translation* translations = nullptr;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) || length < sizeof(Translation))
    {
        std::printf("FAIL: no translation table\n");
        return 1;
    }
    Expect(translations[0].language == 0x409 && translations[0].codePage == 1200,
           "the first translation is US English, Unicode");
    struct Expected { const wchar_t* name; std::string value; };
    const Expected strings[] = {
        {L"ProductName", "Brackwater"},
        {L"FileDescription", "Brackwater: in-game script diagnostics overlay"},
        {L"FileVersion", version},
        {L"ProductVersion", version},
        {L"OriginalFilename", "Brackwater.asi"},
        {L"LegalCopyright", "Copyright (c) 2026 The Brackwater developers, MIT License"},
    };
    for (const Expected& expected : strings)
    {
        wchar_t path[128];
        // String tables are keyed by language and code page as four hex digits each: 0x409 and
        // 1200 (0x4b0) give \StringFileInfo\040904b0\ProductName.
        std::swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
                      translations[0].codePage, expected.name);
        wchar_t* value = nullptr;
        std::string name = Narrow(expected.name);
        if (!VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &length) || !value)
        {
            std::printf("FAIL: no %s\n", name.c_str());
            ++failures;
            continue;
        }
        std::string read = Narrow(value);
        std::printf("%s: %s\n", name.c_str(), read.c_str());
        if (read != expected.value)
        {
            std::printf("FAIL: %s is \"%s\", expected \"%s\"\n", name.c_str(), read.c_str(), expected.value.c_str());
            ++failures;
        }
    }
    if (failures)
        return 1;
    std::printf("PASS: %s carries version %s (%s)\n", argv[1], version.c_str(), numbers.c_str());
    return 0;
}
