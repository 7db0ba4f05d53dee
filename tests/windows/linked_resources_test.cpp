// The resources the Windows build links into TorvaneBug.exe and Torvane.exe,
// read through the system's own resource calls, against the .res file the
// Linux build compiles from the same script (our winres.h, the host's cpp):
// byte for byte the same resources, so both builds show the same programs.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "resource_format.h"

namespace {

// The programs stand beside this test, as they do in the build's bin folder.
std::string ProgramPath(const std::string& name) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string full(path, length);
    return full.substr(0, full.find_last_of("\\/") + 1) + name + ".exe";
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    unsigned char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

struct Program {
    const char* name;
    const char* linuxRes;
};

void PrintTo(const Program& program, std::ostream* out) {
    *out << program.name;
}

const Program kPrograms[] = {{"TorvaneBug", TORVANEBUG_LINUX_RES}, {"Torvane", TORVANE_LINUX_RES}};

using Key = std::tuple<WORD, WORD, WORD>; // type, id, language

BOOL CALLBACK AddLanguage(HMODULE, LPCSTR type, LPCSTR name, WORD language, LONG_PTR found) {
    reinterpret_cast<std::set<Key>*>(found)->insert(
        {LOWORD(reinterpret_cast<ULONG_PTR>(type)), LOWORD(reinterpret_cast<ULONG_PTR>(name)), language});
    return TRUE;
}

BOOL CALLBACK AddName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR found) {
    if (IS_INTRESOURCE(name)) EnumResourceLanguagesA(module, type, name, AddLanguage, found);
    return TRUE;
}

// Every (type, id, language) of the types our scripts use that the module holds.
std::set<Key> ResourcesOf(HMODULE module) {
    std::set<Key> keys;
    for (WORD type : {WORD{3}, WORD{5}, WORD{14}, WORD{16}})
        EnumResourceNamesA(module, MAKEINTRESOURCEA(type), AddName, reinterpret_cast<LONG_PTR>(&keys));
    return keys;
}

class LinkedResources : public testing::TestWithParam<Program> {};

TEST_P(LinkedResources, AreTheBytesTheLinuxBuildCompiles) {
    const Program& program = GetParam();
    std::vector<unsigned char> res = ReadFile(program.linuxRes);
    ASSERT_FALSE(res.empty()) << "cannot read " << program.linuxRes;
    std::vector<dialogs::ResourceEntry> entries;
    std::string error;
    ASSERT_TRUE(dialogs::ReadResourceFile(res.data(), res.size(), entries, error)) << error;

    HMODULE module = LoadLibraryExA(ProgramPath(program.name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << "cannot load " << ProgramPath(program.name) << ": " << GetLastError();
    std::set<Key> linked = ResourcesOf(module);
    std::set<Key> compiled;
    for (const dialogs::ResourceEntry& entry : entries) {
        ASSERT_FALSE(entry.named);
        compiled.insert({entry.type, entry.id, entry.language});
        SCOPED_TRACE("type " + std::to_string(entry.type) + " id " + std::to_string(entry.id));
        HRSRC found = FindResourceExA(module, MAKEINTRESOURCEA(entry.type), MAKEINTRESOURCEA(entry.id), entry.language);
        ASSERT_NE(found, nullptr) << "not in " << program.name << ".exe";
        DWORD size = SizeofResource(module, found);
        const void* data = LockResource(LoadResource(module, found));
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(size, entry.size);
        EXPECT_EQ(std::memcmp(data, entry.data, size), 0) << "the bytes differ";
    }
    EXPECT_EQ(linked, compiled) << "the program links other resources than the script compiles to";
    FreeLibrary(module);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinkedResources, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& param) { return std::string(param.param.name); });

} // namespace
