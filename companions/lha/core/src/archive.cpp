/*
 * Writes LHA archives with level 2 headers, and updates existing ones by copying kept members byte
 * for byte. BuildArchive scans the old archive, copies what no new file replaces, then packs the
 * new files in order and closes with a zero byte. AddMember writes a provisional header, streams
 * compressed data after it, falls back to storing when compression does not pay, and finally
 * overwrites the header with the real sizes and CRC. That patch works only because MakeHeader
 * gives the same length for the same names and width. One PackContext lends its encoder and buffer
 * to every step.
 */
#include "lha/archive.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "lha/crc16.hpp"
#include "lha/lh5.hpp"

namespace lha {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 18;
// The encoder is handed this much at a time, and after each piece asked how it is doing.
constexpr std::size_t kPiece = std::size_t{1} << 15;
// A file that starts as a packed format does and whose first blocks come out at least this large
// (per 1024 of input) is stored without coding the rest. Only such files: data of other kinds may
// turn compressible after a stretch of noise.
constexpr std::uint64_t kProbeInput = std::size_t{1} << 16;
// With 65536 bytes coded, the encoder is stopped once its output reaches 65536 * 1010 / 1024 =
// 64640 bytes, a saving of under 1.4 percent.
constexpr std::uint64_t kHopelessPer1024 = 1010;

// Data too short to hold the magic at `at` simply does not match, so callers need no length check.
bool StartsWith(std::span<const std::uint8_t> data, std::size_t at, std::string_view magic) {
    return data.size() >= at + magic.size() &&
           std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

// JPEG, PNG, GIF, WebP, ZIP (and the formats built on it), 7z, RAR, gzip, bzip2, xz, zstd, CAB,
// MP3, MP4 and its kin, Ogg, FLAC.
bool LooksPacked(std::span<const std::uint8_t> head) {
    using namespace std::string_view_literals;
    // The xz magic is split in two literals because "\xFD7" would be read as one longer hex
    // escape.
    for (std::string_view magic : {"\xFF\xD8\xFF"sv, "\x89PNG"sv, "GIF8"sv, "PK\x03\x04"sv,
                                   "7z\xBC\xAF"sv, "Rar!"sv, "\x1F\x8B"sv, "BZh"sv,
                                   "\xFD"
                                   "7zXZ"sv,
                                   "\x28\xB5\x2F\xFD"sv, "MSCF"sv, "ID3"sv, "OggS"sv, "fLaC"sv}) {
        if (StartsWith(head, 0, magic)) return true;
    }
    // The last test takes eleven set bits as an MP3 frame start: FF FB matches, JPEG's FF D8 does
    // not. A UTF-16 byte order mark FF FE matches too, but a match alone decides nothing: the
    // measured ratio must also be poor.
    return (StartsWith(head, 0, "RIFF") && StartsWith(head, 8, "WEBP")) ||
           StartsWith(head, 4, "ftyp") ||
           (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0);
}
constexpr std::uint8_t kOsWindows = 'w';

// Overwrites two bytes that must already exist, low byte first; higher bits of `value` are
// dropped. PutLe, in contrast, appends.
void Put16(std::vector<std::uint8_t>& v, std::size_t at, unsigned value) {
    v[at] = static_cast<std::uint8_t>(value);
    v[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i)
        v[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutLe(std::vector<std::uint8_t>& v, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> Utf16Le(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    for (char16_t c : text) PutLe(out, c, 2);
    return out;
}

// A name in the code page: 0xFF is the folder separator of the folder field, never a character.
std::string InCodePage(const NameCodec& codec, std::string_view utf8) {
    // In ISO-8859-1, for example, U+00FF becomes the byte 0xFF and would split a folder name in
    // two. The exact name is not lost, since a non-ASCII name also gets a UTF-16 extension.
    std::string s = codec.ToCodePage(Utf8ToUtf16(utf8));
    std::replace(s.begin(), s.end(), '\xFF', '_');
    return s;
}

// Appends an extended header: type, data, and the size of the next one (patched later).
void AddExtension(std::vector<std::uint8_t>& h, std::uint8_t type,
                  std::span<const std::uint8_t> data) {
    // The size recorded for an extension covers the type byte, the data and these two trailing
    // bytes, so two bytes of data make an extension of 5. Left at zero, the trailing bytes end the
    // chain.
    h.push_back(type);
    h.insert(h.end(), data.begin(), data.end());
    h.push_back(0);
    h.push_back(0);
}

std::span<const std::uint8_t> BytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Stands between the encoder and the archive so that a refused write can be told apart afterwards:
// over the limit means the data should be stored instead, while failed means the archive itself
// could not be written.
class CountingSink final : public ByteSink {
  public:
    CountingSink(ByteSink& out, std::uint64_t limit) : out_(out), limit_(limit) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        // Counted before the checks, so a refused write is included and Count may exceed what
        // reached the archive.
        count_ += bytes.size();
        if (count_ > limit_) {
            over_limit_ = true;
            return false;
        }
        if (!out_.Write(bytes)) {
            failed_ = true;
            return false;
        }
        return true;
    }
    std::uint64_t Count() const { return count_; }
    bool OverLimit() const { return over_limit_; }
    bool Failed() const { return failed_; }

  private:
    ByteSink& out_;
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
    bool over_limit_ = false;
    bool failed_ = false;
};

// The buffer must not be empty, or the loop would never advance. False does not tell whether
// reading or writing failed, and part of the range may already be written.
bool CopyRange(RandomAccessInput& in, std::uint64_t offset, std::uint64_t length, ByteSink& out,
               std::span<std::uint8_t> buffer) {
    while (length > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        std::span<std::uint8_t> part(buffer.data(), n);
        if (!in.ReadAt(offset, part) || !out.Write(part)) return false;
        offset += n;
        length -= n;
    }
    return true;
}

AddOutcome AddFolder(ArchiveOutput& out, const MemberInfo& info, std::string& error,
                     const NameCodec& codec, ExpectedMember* written) {
    std::vector<std::uint8_t> header = MakeHeader(info, "-lhd-", 0, 0, 0, false, codec);
    // Nothing has been written at this point, so the caller can skip the folder and go on with the
    // archive.
    if (header.empty()) {
        error = "the name is too long for an archive header";
        return AddOutcome::SourceFailed;
    }
    if (!out.Write(header)) {
        error = "cannot write the archive";
        return AddOutcome::OutputFailed;
    }
    if (written != nullptr) *written = {StoredPath(info), 0, 0, true};
    return AddOutcome::Added;
}

// How a pass over a member's data ended.
enum class Pass { Done, ReadFailed, Stopped };

}  // namespace

// Folders "a" and "b" with the name "c" give a\b\c; with an empty name the result is a\b, without
// a trailing separator.
std::string StoredPath(const MemberInfo& info) {
    std::string path;
    for (const std::string& f : info.folders) {
        if (!path.empty()) path += '\\';
        path += f;
    }
    if (!path.empty() && !info.name.empty()) path += '\\';
    return path + info.name;
}

// Returns an empty vector when the sizes do not fit a narrow header or the whole header exceeds
// 65535 bytes. The length depends on the names, attributes, time, codec and `wide`, never on the
// sizes or the CRC, which lets AddMember overwrite a header in place.
std::vector<std::uint8_t> MakeHeader(const MemberInfo& info, const char (&method)[6],
                                     std::uint64_t compressed_size, std::uint64_t original_size,
                                     std::uint16_t crc, bool wide, const NameCodec& codec) {
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    if (!wide && (compressed_size > kMax32 || original_size > kMax32)) return {};
    std::vector<std::uint8_t> h(24, 0);
    std::memcpy(&h[2], method, 5);
    // A wide header leaves both 32-bit fields zero and carries the true sizes in extension 0x42.
    Put32(h, 7, wide ? 0 : compressed_size);
    Put32(h, 11, wide ? 0 : original_size);
    // Times outside the unsigned 32-bit range are clamped here, so one before 1970 becomes 0;
    // extension 0x41 then holds the real value.
    Put32(h, 15, static_cast<std::uint64_t>(std::clamp<std::int64_t>(info.unix_time, 0, kMax32)));
    h[19] = 0x20;
    h[20] = 2;
    Put16(h, 21, crc);
    h[23] = kOsWindows;
    h.push_back(0);  // size of the first extended header
    h.push_back(0);
    // Where each extension begins, needed later to derive the sizes.
    std::vector<std::size_t> starts;
    auto add = [&](std::uint8_t type, std::span<const std::uint8_t> data) {
        starts.push_back(h.size());
        AddExtension(h, type, data);
    };
    std::vector<std::uint8_t> value;
    // Must stay the first extension: its data is found at starts[0] + 1 when the CRC is filled in.
    add(0x00, std::array<std::uint8_t, 2>{0, 0});  // header CRC, filled in below
    // Readers apply the last code page declared to the names that follow it.
    PutLe(value, codec.CodePage(), 4);
    add(0x46, value);
    add(0x01, BytesOf(InCodePage(codec, info.name)));
    std::string folders;
    // Each folder is followed by the separator, the last one included: "a" and "b" become a, FF,
    // b, FF.
    for (const std::string& f : info.folders) {
        folders += InCodePage(codec, f);
        folders += '\xFF';
    }
    if (!folders.empty()) add(0x02, BytesOf(folders));
    value.clear();
    PutLe(value, info.dos_attributes, 2);
    add(0x40, value);
    if (info.unix_time < 0 || static_cast<std::uint64_t>(info.unix_time) > kMax32) {
        // Creation, modification and access time: the one time the field above cannot hold.
        value.clear();
        for (int i = 0; i < 3; ++i) PutLe(value, WindowsTimeFromUnix(info.unix_time), 8);
        add(0x41, value);
    }
    if (wide) {
        value.clear();
        PutLe(value, compressed_size, 8);
        PutLe(value, original_size, 8);
        add(0x42, value);
    }
    // A single non-ASCII part, in the name or in a folder, adds UTF-16 copies of both the name and
    // the folders.
    if (!IsAscii(info.name) || std::any_of(info.folders.begin(), info.folders.end(),
                                           [](const std::string& f) { return !IsAscii(f); })) {
        add(0x44, Utf16Le(Utf8ToUtf16(info.name)));
        if (!info.folders.empty()) {
            std::u16string wide_folders;
            for (const std::string& f : info.folders) {
                wide_folders += Utf8ToUtf16(f);
                wide_folders.push_back(u'\xFFFF');
            }
            add(0x45, Utf16Le(wide_folders));
        }
    }
    // The end of the header serves as a last start, so the loop can size the final extension as
    // well.
    starts.push_back(h.size());
    // Each extension's size goes in the two bytes just before it.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        // The CRC extension starts at 26 and the next at 31, so 5 goes to offset 24; the code page
        // extension takes 7 bytes, which goes to offset 29.
        Put16(h, starts[i] - 2, static_cast<unsigned>(starts[i + 1] - starts[i]));
    }
    // A header whose size has a zero low byte would read as the end of the archive.
    if ((h.size() & 0xFF) == 0) h.push_back(0);
    if (h.size() > 0xFFFF) return {};
    // The size goes in before the CRC is computed, because the CRC covers it. The CRC's own two
    // bytes must still be zero at that moment.
    Put16(h, 0, static_cast<unsigned>(h.size()));
    Put16(h, starts[0] + 1, Crc16(h));
    return h;
}

PackContext::PackContext() : buffer_(kChunk) {}
PackContext::~PackContext() = default;

// On Added the output stands just past the member. SourceFailed means the output is as it was
// before the call, so building can continue; after OutputFailed it may hold a partial member.
AddOutcome AddMember(ArchiveOutput& out, const MemberInfo& info, ByteSource& source,
                     std::string& error, const NameCodec& codec, ExpectedMember* written,
                     PackContext* context) {
    std::unique_ptr<PackContext> own;
    if (context == nullptr) {
        own = std::make_unique<PackContext>();
        context = own.get();
    }
    // Fixed before the data is read, as switching later would change the header's length and shift
    // the data behind it.
    const bool wide = info.expected_size > std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint8_t> header = MakeHeader(info, "-lh5-", 0, 0, 0, wide, codec);
    if (header.empty()) {
        error = "the name is too long for an archive header";
        return AddOutcome::SourceFailed;
    }
    auto start = out.Tell();
    if (!start || !out.Write(header)) {
        error = "cannot write the archive";
        return AddOutcome::OutputFailed;
    }
    const std::uint64_t data_start = *start + header.size();
    // Cuts off the partial member so that the next one starts in its place. If even that fails,
    // the archive cannot be continued and the outcome becomes OutputFailed.
    auto restore = [&](const char* why) {
        error = why;
        return out.Seek(*start) && out.TruncateHere() ? AddOutcome::SourceFailed
                                                      : AddOutcome::OutputFailed;
    };

    const std::span<std::uint8_t> buffer = context->Buffer();
    std::uint16_t crc = 0;
    std::uint64_t original = 0;
    // Reads the source to its end, keeping its CRC and length, and hands each part to `take`
    // until `take` returns false.
    auto pass = [&](auto take) -> Pass {
        // Reset for each pass, since a stopped pass covers only part of the file and the second
        // reading may find different content.
        crc = 0;
        original = 0;
        while (true) {
            auto n = source.Read(buffer);
            if (!n) return Pass::ReadFailed;
            if (*n == 0) return Pass::Done;
            std::span<const std::uint8_t> part = buffer.first(*n);
            crc = Crc16(part, crc);
            original += *n;
            if (!take(part)) return Pass::Stopped;
        }
    };
    // Compressed data larger than the expected size cannot pay off, so the limit ends the coding
    // early.
    CountingSink counter(out, info.expected_size);
    bool clean_end = false;  // a stream too short to end as every reader wants is stored instead
    bool hopeless = false;
    bool packed_format = false;
    bool first_part = true;
    {
        Lh5Encoder& encoder = context->Encoder();
        encoder.Restart(counter);
        const Pass encoded = pass([&](std::span<const std::uint8_t> part) {
            if (first_part) packed_format = LooksPacked(part);
            first_part = false;
            for (std::size_t at = 0; at < part.size(); at += kPiece) {
                if (!encoder.Write(part.subspan(at, std::min(kPiece, part.size() - at)))) {
                    return false;
                }
                // The encoder reports only input whose blocks are already written, so the ratio
                // compares matching amounts rather than counting buffered bytes as saved.
                const std::uint64_t in = encoder.CodedInput();
                if (packed_format && in >= kProbeInput &&
                    encoder.CodedOutput() * 1024 >= in * kHopelessPer1024) {
                    hopeless = true;
                    return false;
                }
            }
            return true;
        });
        if (encoded == Pass::ReadFailed) return restore("read error");
        if (encoded == Pass::Done) clean_end = encoder.Finish() && encoder.EndsCleanly();
    }
    // Checked before the fallback, because storing cannot help when the output itself refuses
    // bytes. Going over the limit is not a failure here.
    if (counter.Failed()) {
        error = "cannot write the archive";
        return AddOutcome::OutputFailed;
    }
    const char* method = "-lh5-";
    std::uint64_t compressed = counter.Count();
    // An empty file always lands here, as `compressed >= original` holds when `original` is 0.
    if (hopeless || counter.OverLimit() || compressed >= original || !clean_end) {
        method = "-lh0-";
        // Truncating matters when the second reading is shorter: compressed bytes would otherwise
        // remain behind the stored data.
        if (!out.Seek(data_start) || !out.TruncateHere()) {
            error = "cannot write the archive";
            return AddOutcome::OutputFailed;
        }
        if (!source.Rewind()) return restore("read error");
        const Pass stored =
            pass([&](std::span<const std::uint8_t> part) { return out.Write(part); });
        if (stored == Pass::ReadFailed) return restore("read error");
        if (stored == Pass::Stopped) {
            error = "cannot write the archive";
            return AddOutcome::OutputFailed;
        }
        compressed = original;
    }
    char method_id[6] = {};
    std::memcpy(method_id, method, 6);
    // Same `info`, `wide` and codec as for the provisional header, hence the same length. The
    // names fitted then, so an empty result now can only mean a size beyond 32 bits in a narrow
    // header.
    header = MakeHeader(info, method_id, compressed, original, crc, wide, codec);
    if (header.empty()) return restore("the file grew past 4 GiB while it was read");
    // Remembered before seeking back, so that the next member is appended after the data and not
    // over it.
    auto end = out.Tell();
    if (!end || !out.Seek(*start) || !out.Write(header) || !out.Seek(*end)) {
        error = "cannot write the archive";
        return AddOutcome::OutputFailed;
    }
    if (written != nullptr) *written = {StoredPath(info), original, crc, false};
    return AddOutcome::Added;
}

// All or nothing: one bad header discards the members found so far. An archive that ends without
// an end marker is accepted when its last member reaches exactly to the end.
ScanResult ScanArchive(RandomAccessInput& archive, const NameCodec& codec) {
    ScanResult result;
    auto size = archive.Size();
    if (!size) {
        result.error = "cannot read the archive";
        return result;
    }
    std::uint64_t offset = 0;
    while (offset < *size) {
        HeaderResult r = ReadMemberHeader(archive, offset, *size, codec);
        if (r.status == HeaderStatus::End) break;
        if (r.status != HeaderStatus::Member) {
            result.error = r.error;
            result.members.clear();
            return result;
        }
        result.members.push_back({offset, r.header.length, r.header.path, r.header});
        offset += r.header.length;
    }
    result.ok = true;
    return result;
}

std::string AsciiUpperKey(std::string_view path) {
    std::string key(path);
    for (char& c : key) {
        // Only ASCII letters change; the bytes of multi-byte UTF-8 characters are 0x80 or above
        // and pass through intact.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

// A failure of the output or of the old archive sets `fatal` and ends the build; a new file that
// cannot be read is only listed in `skipped`. `expected` grows in the order members are written.
BuildReport BuildArchive(RandomAccessInput* existing, const std::vector<NewFile>& files,
                         const NameKey& key, ArchiveOutput& out, const NameCodec& codec) {
    BuildReport report;
    PackContext context;
    std::vector<ExistingMember> old;
    if (existing != nullptr) {
        ScanResult scan = ScanArchive(*existing, codec);
        if (!scan.ok) {
            report.fatal = "cannot update the existing archive: " + scan.error;
            return report;
        }
        old = std::move(scan.members);
    }
    // The new files by the hash of their keys: a key is made again only to settle a hash met
    // twice, so that a run of many files keeps no second copy of every name.
    std::unordered_multimap<std::size_t, std::size_t> new_keys;  // hash -> index in `unique`
    // Points into `files`, which must stay unchanged during the build.
    std::vector<const NewFile*> unique;
    const std::hash<std::string> hash;
    auto find_new = [&](const std::string& k) -> const NewFile* {
        const auto [first, last] = new_keys.equal_range(hash(k));
        for (auto it = first; it != last; ++it) {
            // Different keys can share a hash, so equality is settled on the key itself.
            if (key(StoredPath(unique[it->second]->info)) == k) return unique[it->second];
        }
        return nullptr;
    };
    unique.reserve(files.size());
    new_keys.reserve(files.size());
    for (const NewFile& f : files) {
        std::string k = key(StoredPath(f.info));
        // When two new files have the same key, the first is kept and later ones are dropped.
        if (find_new(k) == nullptr) {
            new_keys.emplace(hash(k), unique.size());
            unique.push_back(&f);
        }
    }
    // Old members held back because a new file takes their place, kept at hand in case that file
    // cannot be added.
    std::unordered_map<const NewFile*, const ExistingMember*> replaced;
    auto copy_old = [&](const ExistingMember& m) {
        if (existing == nullptr ||
            !CopyRange(*existing, m.offset, m.length, out, context.Buffer())) {
            report.fatal = "cannot copy " + m.path + " from the existing archive";
            return false;
        }
        report.expected.push_back({m.path, m.header.original_size, m.header.crc, m.header.folder});
        return true;
    };
    for (const ExistingMember& m : old) {
        if (const NewFile* f = find_new(key(m.path))) {
            replaced.emplace(f, &m);
        } else if (!copy_old(m)) {
            return report;
        }
    }
    report.expected.reserve(report.expected.size() + unique.size());
    for (const NewFile* f : unique) {
        std::string error;
        // Stays in force when `open` yields no source, so the file is reported as skipped with the
        // error that `open` gave.
        AddOutcome outcome = AddOutcome::SourceFailed;
        ExpectedMember written;
        if (f->folder) {
            outcome = AddFolder(out, f->info, error, codec, &written);
        } else if (auto source = f->open(error)) {
            outcome = AddMember(out, f->info, *source, error, codec, &written, &context);
        }
        if (outcome == AddOutcome::OutputFailed) {
            report.fatal = StoredPath(f->info);
            report.fatal += ": ";
            report.fatal += error;
            return report;
        }
        if (outcome == AddOutcome::Added) {
            report.expected.push_back(std::move(written));
            continue;
        }
        std::string skipped = StoredPath(f->info);
        skipped += ": ";
        skipped += error;
        report.skipped.push_back(std::move(skipped));
        // The new version could not be added, so the old member is written after all, at the
        // current position instead of its former one.
        if (auto it = replaced.find(f); it != replaced.end() && !copy_old(*it->second)) {
            return report;
        }
    }
    // A zero where the next header's size would begin marks the end of the archive.
    const std::uint8_t end_marker = 0;
    if (!out.Write({&end_marker, 1})) {
        report.fatal = "cannot write the archive";
        return report;
    }
    report.complete = true;
    return report;
}

}  // namespace lha
