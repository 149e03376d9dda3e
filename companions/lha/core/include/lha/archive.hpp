#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lha/io.hpp"
#include "lha/lh5.hpp"
#include "lha/names.hpp"
#include "lha/reader.hpp"

namespace lha {

// One file as it is to be stored. Names are UTF-8; the header records them in the codec's code
// page and, when they are not plain ASCII, exactly in UTF-16 as well.
struct MemberInfo {
    std::vector<std::string> folders;  // outermost first; empty for a file of the archive's root
    std::string name;
    std::int64_t unix_time = 0;  // last modification, seconds since 1970 UTC
    std::uint16_t dos_attributes = 0x20;
    std::uint64_t expected_size = 0;  // size when listed; decides whether 64-bit sizes are recorded
};

// The stored path with backslashes between folders and name, as members are compared and shown.
std::string StoredPath(const MemberInfo& info);

// Level-2 header of a member with the given sizes, CRC and method ("-lh5-" or "-lh0-").
// Empty when the names do not fit a header or the sizes need the 64-bit record but `wide` is off.
std::vector<std::uint8_t> MakeHeader(const MemberInfo& info, const char (&method)[6],
                                     std::uint64_t compressed_size, std::uint64_t original_size,
                                     std::uint16_t crc, bool wide,
                                     const NameCodec& codec = PortableCodec());

enum class AddOutcome { Added, SourceFailed, OutputFailed };

// What adding members keeps from one member to the next (the coder's tables, the read buffer),
// so that a run of many small files costs no more than their bytes. One per run.
class PackContext {
  public:
    PackContext();
    ~PackContext();
    PackContext(const PackContext&) = delete;
    PackContext& operator=(const PackContext&) = delete;

    Lh5Encoder& Encoder() { return encoder_; }
    std::span<std::uint8_t> Buffer() { return buffer_; }

  private:
    Lh5Encoder encoder_;
    std::vector<std::uint8_t> buffer_;
};

// Appends one member at the output's current position: compressed when that makes it smaller,
// stored otherwise (also when its first blocks show that it does not compress). On SourceFailed
// the output is cut back to where it was. When added, `written` (if given) says what the archive
// must read back as. `context` (if given) is reused; the output is the same either way.
AddOutcome AddMember(ArchiveOutput& out, const MemberInfo& info, ByteSource& source,
                     std::string& error, const NameCodec& codec = PortableCodec(),
                     ExpectedMember* written = nullptr, PackContext* context = nullptr);

struct ExistingMember {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // header and data
    std::string path;          // as StoredPath() spells it
    MemberHeader header;
};

struct ScanResult {
    bool ok = false;
    std::string error;
    std::vector<ExistingMember> members;
};

// Lists the members of an archive (header levels 0, 1 and 2).
ScanResult ScanArchive(RandomAccessInput& archive, const NameCodec& codec = PortableCodec());

// Maps a stored path to the key under which two paths count as the same member.
using NameKey = std::function<std::string(std::string_view path)>;
std::string AsciiUpperKey(std::string_view path);

struct NewFile {
    MemberInfo info;
    // A folder entry ("-lhd-", no data): `info.folders` holds the folder's whole path and
    // `info.name` is empty. It keeps empty folders and the folders' own attributes and times.
    bool folder = false;
    // Opens the file's contents; null with `error` set when it cannot be read.
    std::function<std::unique_ptr<ByteSource>(std::string& error)> open;
};

struct BuildReport {
    bool complete = false;             // the output is a whole archive
    std::string fatal;                 // why it is not
    std::vector<std::string> skipped;  // files left out, one message each
    // What the result must read back as, in order: its members' stored paths, sizes and CRCs.
    std::vector<ExpectedMember> expected;
};

// Writes a whole archive to `out`: the members of `existing` (may be null) whose keys no new file
// has, then every new file. A new file that cannot be read is skipped; an older member of the same
// name is then kept.
BuildReport BuildArchive(RandomAccessInput* existing, const std::vector<NewFile>& files,
                         const NameKey& key, ArchiveOutput& out,
                         const NameCodec& codec = PortableCodec());

}  // namespace lha
