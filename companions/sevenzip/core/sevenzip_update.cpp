#include "archive.h"

namespace sz {

WriteResult UpdateSevenZip(ByteReader& /*existing*/, std::span<const Member> /*members*/,
                           MemberOpener& /*opener*/, ByteSink& /*sink*/, NameKey /*key*/,
                           const SevenZipOptions& /*options*/) {
    WriteResult result;
    result.ok = false;
    result.unreadableArchive = true;
    result.error = "adding to an existing 7z archive is not supported yet";
    return result;
}

}  // namespace sz
