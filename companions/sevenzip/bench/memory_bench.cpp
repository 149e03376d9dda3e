// The heap an add command holds per file: the DLL's whole path (listing, write, read-back) run on
// a folder of N small similar files that exists only in memory, the archive in a temporary file.
// Every allocation is counted by a replaced operator new; the peak of each stage is shown.
// Usage: sz_memory_bench 7z|zip COUNT...
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crc32.hpp"
#include "folder_walk.hpp"
#include "names.hpp"
#include "sevenzip_update.hpp"
#include "verify.hpp"
#include "zip_writer.hpp"

namespace {

// The bytes held now and their highest sum since the last Stage began, in the allocator's usable
// sizes, which can exceed what was asked for.
size_t live = 0;
size_t peak = 0;

// A request for 0 bytes becomes 1, since operator new must return a non-null pointer even then.
// Running out of memory ends the process instead of throwing.
void* Take(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) std::abort();
    live += malloc_usable_size(p);
    peak = std::max(peak, live);
    return p;
}

// Asks the allocator for the block's size again, before freeing it, so exactly what Take added is
// subtracted and no size has to be stored beside the block.
void Give(void* p) {
    if (p == nullptr) return;
    live -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

// These forms must be replaced together: a block counted by Take but freed elsewhere would leave
// live too high for good. Memory that the C library takes with malloc directly isn't counted.
void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
// The size passed in is ignored, because it is the requested one and Take counted the usable one.
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }

namespace {

// One folder of `count` icons, as the system lister would give them.
class IconLister final : public sz::FolderLister {
  public:
    explicit IconLister(size_t count) : count_(count) {}
    // Answers two questions: the top level asked for ICONS gives the folder itself, and "ICONS\"
    // gives its files whatever the pattern. Anything else finds nothing, and still returns 0.
    uint32_t List(std::u16string_view folder, std::u16string_view pattern,
                  std::vector<sz::Found>& found) override {
        if (folder.empty() && pattern == u"ICONS") {
            sz::Found f;
            f.member.name = u"ICONS";
            f.member.attributes = sz::kFolderAttribute;
            found.push_back(f);
        } else if (folder == u"ICONS\\") {
            for (size_t i = 0; i < count_; ++i) {
                char name[32];
                // Five digits are a minimum, so file 7 is icon00007.ico and file 100000 is
                // icon100000.ico. Even a 20-digit index fits in the 32 bytes.
                std::snprintf(name, sizeof name, "icon%05zu.ico", i);
                sz::Found f;
                f.member.name = sz::Utf8ToUtf16(name);
                // Each file's time is one unit after the previous one's, so no two files share a
                // time.
                f.member.mtime = 133000000000000000 + i;
                f.member.atime = f.member.mtime;
                f.member.ctime = f.member.mtime;
                f.member.size_hint = Size(i);
                found.push_back(std::move(f));
            }
        }
        return 0;
    }
    std::u16string Key(std::u16string_view path) override { return sz::AsciiNameKey(path); }
    // The path's length stands in for an identity. Paths of equal length would count as the same
    // folder, so a second folder here would need another scheme.
    std::optional<sz::FolderId> Identify(std::u16string_view folder) override {
        return sz::FolderId{1, folder.size()};
    }
    // Sizes run from 400 to 899: file 0 has 400 bytes, file 1 has 437, and file 14 has 418, as 518
    // % 500 is 18.
    static size_t Size(size_t i) { return 400 + (i * 37) % 500; }

  private:
    size_t count_;
};

// Icon-like bytes: a shared template with a few bytes of each file changed.
class IconSource final : public sz::ByteSource {
  public:
    explicit IconSource(size_t index) : index_(index), left_(IconLister::Size(index)) {}
    // Never fails; the end shows as true with got == 0.
    bool Read(std::span<uint8_t> buffer, size_t& got) override {
        got = std::min(buffer.size(), left_);
        for (size_t i = 0; i < got; ++i) {
            // The offset within the file, so the bytes don't depend on how the caller splits its
            // reads. With 437 bytes in all and 137 left, the next one is at 300.
            const size_t at = IconLister::Size(index_) - left_ + i;
            // Offsets divisible by 61 depend on the file, the rest are the same in all of them:
            // offset 61 of file 3 holds 21 + 61 = 82, while offset 10 holds 130 / 7 = 18
            // everywhere.
            buffer[i] = static_cast<uint8_t>(at % 61 == 0 ? index_ * 7 + at : at * 13 / 7);
        }
        left_ -= got;
        return true;
    }

  private:
    size_t index_;
    size_t left_;
};

// Contents are computed as they are read, so the files themselves add next to nothing to the
// measured heap.
class IconOpener final : public sz::MemberOpener {
  public:
    std::unique_ptr<sz::ByteSource> Open(size_t index) override {
        return std::make_unique<IconSource>(index);
    }
};

// Borrows the stream; Run closes it after the archive has been read back.
class FileSink final : public sz::ByteSink {
  public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    bool Write(std::span<const uint8_t> bytes) override {
        position_ += bytes.size();
        return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
    }
    // Overwrites earlier bytes and returns to the end, leaving position_ as it was. At position
    // 1000, a 32-byte patch at 0 changes bytes 0 to 31 and the next Write continues at 1000.
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override {
        std::fflush(file_);
        const auto back = static_cast<long>(position_);
        return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size() &&
               std::fseek(file_, back, SEEK_SET) == 0;
    }
    uint64_t Position() const override { return position_; }

  private:
    std::FILE* file_;
    uint64_t position_ = 0;
};

class FileReader final : public sz::ByteReader {
  public:
    // The size is taken once, here, so the reader must be made after the archive is complete.
    explicit FileReader(std::FILE* file) : file_(file) {
        std::fseek(file_, 0, SEEK_END);
        size_ = static_cast<uint64_t>(std::ftell(file_));
    }
    uint64_t Size() const override { return size_; }
    // All or nothing: a range reaching past the end reads short and gives false.
    bool ReadAt(uint64_t offset, std::span<uint8_t> buffer) override {
        return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(buffer.data(), 1, buffer.size(), file_) == buffer.size();
    }

  private:
    std::FILE* file_;
    uint64_t size_ = 0;
};

double Mib(size_t n) { return static_cast<double>(n) / (1024.0 * 1024.0); }

// The peak of one stage, counted from the heap alive when it starts.
struct Stage {
    // Lowers the shared peak to what is still held, so memory kept from earlier stages counts in
    // this one. Stages can't overlap, and a peak must be copied out before the next Stage is made.
    explicit Stage(const char* stage_name) : name(stage_name) { peak = live; }
    void Show() const {
        std::printf("  %-10s peak %7.2f MiB, after %7.2f MiB\n", name, Mib(peak), Mib(live));
    }
    const char* name;
};

int Run(bool zip, size_t count) {
    std::printf("%s, %zu files:\n", zip ? "zip" : "7z", count);
    size_t overall = 0;
    IconLister lister(count);
    Stage list("list");
    // Lives until Run returns, so the write and read-back peaks include the listing.
    const sz::Listing listing = sz::ListMembers({u"ICONS"}, u"ARCHIVE", lister);
    list.Show();
    overall = std::max(overall, peak);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return 1;
    IconOpener files;
    // Stands between the writer and the icons; its records are what the read-back's expected
    // entries are built from below.
    sz::RecordingOpener opener(files, listing.members.size());
    Stage write("write");
    sz::WriteResult result;
    {
        FileSink sink(file);
        result = zip ? sz::WriteZip(listing.members, opener, sink)
                     : sz::WriteSevenZip(listing.members, opener, sink);
    }
    write.Show();
    overall = std::max(overall, peak);
    if (!result.Ok()) return 1;
    std::fflush(file);
    Stage verify("read-back");
    {
        // The scope frees the reader and the expected entries before Show, so "after" tells what
        // outlives the check.
        FileReader reader(file);
        const std::string wrong = sz::VerifyArchive(
            reader, sz::ExpectedEntries(nullptr, listing.members, opener.Records(), result,
                                        sz::AsciiNameKey));
        if (!wrong.empty()) {
            std::printf("  read-back: %s\n", wrong.c_str());
            return 1;
        }
    }
    verify.Show();
    // The last update of overall, so the 64 KiB buffer below stays out of the reported peak.
    overall = std::max(overall, peak);
    // The archive's size and CRC-32, to show that a change of memory left its bytes alone.
    std::vector<uint8_t> bytes(1 << 16);
    uint32_t crc = 0;
    uint64_t size = 0;
    std::rewind(file);
    for (size_t n = 0; (n = std::fread(bytes.data(), 1, bytes.size(), file)) > 0; size += n) {
        crc = sz::Crc32(crc, std::span(bytes).first(n));
    }
    std::fclose(file);
    std::printf("  archive %llu B, CRC-32 %08x\n", static_cast<unsigned long long>(size), crc);
    // The highest of the three stages, divided by the count: 10 MiB over 10,000 files prints 1049
    // B. Fixed costs are included, so small counts look dearer per file.
    std::printf("  overall peak %.2f MiB, %.0f B per file\n", Mib(overall),
                static_cast<double>(overall) / static_cast<double>(count));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "7z") != 0 && std::strcmp(argv[1], "zip") != 0)) {
        std::fprintf(stderr, "usage: sz_memory_bench 7z|zip COUNT...\n");
        return 2;
    }
    // The counts run one after another in the same process, and the first failure stops the rest.
    for (int i = 2; i < argc; ++i) {
        if (Run(std::strcmp(argv[1], "zip") == 0, std::strtoull(argv[i], nullptr, 10)) != 0) {
            return 1;
        }
    }
    return 0;
}
