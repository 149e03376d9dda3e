#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lha/io.hpp"
#include "lha/names.hpp"

// Reading archives: one parser for member headers of levels 0, 1 and 2, and the decoding of a
// member's data, shared by the update (which members exist), the check of a freshly written
// archive, and the restore, test and list commands.
namespace lha {

enum class TimeKind { Unix, Dos, Windows };

struct MemberHeader {
    std::uint64_t offset = 0;       // of the header in the archive
    std::uint64_t data_offset = 0;  // first byte of the member's data
    std::uint64_t packed_size = 0;
    std::uint64_t original_size = 0;
    std::uint64_t length = 0;  // header, extensions and data: where the next member starts
    char method[6] = {};       // e.g. "-lh5-"
    unsigned level = 0;
    std::uint8_t os_id = 0;
    std::uint16_t crc = 0;
    std::uint16_t attributes = 0;
    TimeKind time_kind = TimeKind::Unix;
    // Seconds since 1970 (Unix), an MS-DOS date and time in local time (Dos), or 100 ns since 1601
    // (Windows).
    std::int64_t time = 0;
    std::uint32_t code_page = 0;  // declared by the header; 0 when none is
    std::string path;             // UTF-8, folders separated by '\', exactly as stored
    bool folder = false;          // a folder entry ("-lhd-")
};

enum class HeaderStatus { Member, End, Damaged, ReadFailed };

struct HeaderResult {
    HeaderStatus status = HeaderStatus::Damaged;
    std::string error;  // why, when Damaged or ReadFailed
    MemberHeader header;
};

// Reads the header at `offset` of an archive of `size` bytes. Names come from the UTF-16
// extensions when present; otherwise the name fields are decoded in the declared code page, or,
// without a declaration, as UTF-8 when they are well-formed UTF-8 (archives of earlier versions)
// and in the codec's code page when not.
HeaderResult ReadMemberHeader(RandomAccessInput& archive, std::uint64_t offset, std::uint64_t size,
                              const NameCodec& codec);

enum class DataStatus { Good, BadCrc, Damaged, Unsupported, ReadFailed, WriteFailed };

// Decodes a member's data into `out` (may be null: only checked), checking its length and CRC.
DataStatus ReadMemberData(RandomAccessInput& archive, const MemberHeader& member, ByteSink* out);

const char* DataStatusText(DataStatus status);

// What an archive that was just written is meant to hold, member by member, in order.
struct ExpectedMember {
    std::string path;
    std::uint64_t original_size = 0;
    std::uint16_t crc = 0;
    bool folder = false;
};

// Reads the whole archive back: every header, every member decoded and its CRC checked, the
// member list compared with `expected`. Empty when all agrees, else what did not.
std::string VerifyArchive(RandomAccessInput& archive, const std::vector<ExpectedMember>& expected,
                          const NameCodec& codec);

}  // namespace lha
