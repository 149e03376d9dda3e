#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "archivers/backends.hpp"
#include "backup/settings_files.hpp"
#include "support/unique_win32.hpp"

namespace {

std::u16string Decode(const std::string& bytes, backup::LineEncoding encoding) {
    return backup::DecodeWithCodePage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      encoding);
}

TEST(DecodeWithCodePage, AnsiAndUtf8AsWindowsDecodesThem) {
    // Stops the test on other code pages, since byte 0x80 becomes the euro sign only under some of
    // them.
    ASSERT_EQ(::GetACP(), 1252u) << "these cases assume the Western code page";
    EXPECT_EQ(Decode("Backup format=2", backup::LineEncoding::Ansi), u"Backup format=2");
    EXPECT_EQ(Decode("M\xFCller", backup::LineEncoding::Ansi), u"M\u00FCller");
    EXPECT_EQ(Decode("\x80", backup::LineEncoding::Ansi), u"\u20AC");
    EXPECT_EQ(Decode("M\xC3\xBCller", backup::LineEncoding::Utf8), u"M\u00FCller");
    // The explicit length 5 keeps the embedded zero in the input; decoding still ends there,
    // giving two characters.
    EXPECT_EQ(Decode(std::string("ab\0cd", 5), backup::LineEncoding::Utf8), u"ab");
    // 0xE9 opens a three-byte UTF-8 sequence, but a carriage return follows. The checks require a
    // replacement character without fixing how many, and require that the line break survives.
    const std::u16string broken = Decode("a\xE9\r\nb", backup::LineEncoding::Utf8);
    EXPECT_EQ(broken.front(), u'a');
    EXPECT_NE(broken.find(u'\uFFFD'), std::u16string::npos);
    EXPECT_EQ(broken.substr(broken.size() - 3), u"\r\nb");
}

// The library beside this test program records its call and writes what BACKUPM_TEST_ARCHIVER
// asks into the output area; the text read back is what the caller gets.
std::u16string CallWith(const wchar_t* behaviour) {
    ::SetEnvironmentVariableW(L"BACKUPM_TEST_ARCHIVER", behaviour);
    ::SetEnvironmentVariableW(L"BACKUPM_TEST_RECORD", nullptr);
    return archivers::CallArchiverLibrary(u"a BACKUPM05.zip *.ZKF");
}

TEST(CallArchiverLibrary, ReturnsTheTextTheLibraryLeft) {
    EXPECT_EQ(CallWith(L""), u" ");  // untouched area: one space
    EXPECT_EQ(CallWith(L"out=4f4b"), u"OK");
    EXPECT_EQ(CallWith(L"out=c4fc"), u"\u00C4\u00FC");  // decoded with the ANSI code page
    EXPECT_EQ(CallWith(L"out=00"), u"");
    // A nonzero library result does not replace the text: the bytes 66 61 69 6c 65 64 still come
    // back.
    EXPECT_EQ(CallWith(L"ret=9;out=6661696c6564"), u"failed");
    // A completely filled area yields 32767 characters, one below 32768.
    EXPECT_EQ(CallWith(L"fill=1"), std::u16string(32767, u'F'));
    // Each call loads the library anew and releases it before returning.
    EXPECT_EQ(::GetModuleHandleW(L"7-zip64.dll"), nullptr);
}

TEST(RunArchiverProgram, NotStartedWhenNoArchiverProgramExists) {
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    ::SetCurrentDirectoryW(folder);
    EXPECT_FALSE(archivers::RunArchiverProgram(u"A -X BACKUPM05.LZH *.ZKF"));
}

}  // namespace

namespace {

// The program's embedded manifest: common controls 6.0, Vista to Windows 10, and neither
// long-path nor DPI awareness.
TEST(Manifest, AsksForCommonControlsSixAndDeclaresNoAwareness) {
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(::GetEnvironmentVariableW(L"BACKUPM_EXE_WINDOWS", path, MAX_PATH), 0u);
    // Mapped as data, so none of the program's code runs; the handle must outlive the resource
    // pointer below.
    const support::UniqueModule program(::LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(program);
    HRSRC found = ::FindResourceW(program.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const char* bytes =
        static_cast<const char*>(::LockResource(::LoadResource(program.get(), found)));
    // Resource data carries no terminating zero, so its length must come from SizeofResource.
    const std::string manifest(bytes, ::SizeofResource(program.get(), found));

    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos);
    for (const char* os :
         {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        EXPECT_NE(manifest.find(os), std::string::npos) << os;
    }
    // Any mention fails, even one that sets the value to false.
    EXPECT_EQ(manifest.find("longPathAware"), std::string::npos);
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos);
}

}  // namespace
